// File contents for benchmarks: bytes of a chosen size from a seeded
// generator, so every run measures the same data.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "testing/signer/signer.h"

namespace tavrin::testkit {

// n bytes that do not compress (a multiple of 8 of them drawn from rng, any
// rest zero).
std::string PseudoRandomBytes(std::mt19937_64& rng, size_t n);

// n bytes of log-like text: words from a small vocabulary, numbers, line
// breaks. It deflates to roughly a third of its size.
std::string LogLikeText(std::mt19937_64& rng, size_t n);

// A desired state of n signed cluster-packaged revisions that never change:
// a compose agent refuses them without any docker call and retries on its
// schedule, while every poll verifies them, so an idle agent's poll is what
// is measured.
std::string IdleDesiredState(const Signer& signer, int n);

}  // namespace tavrin::testkit
