// How an installation's values become environment variables. This is a
// contract shared with the platform: both sides must produce the same names
// and the same texts for the same values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::valueenv {

// Value key -> (environment name -> template). A template may hold "{value}"
// any number of times; an empty template stands for the bare value. This is a
// revision's "valueEnv".
using Mapping = std::map<std::string, std::map<std::string, std::string>>;

// Environment name -> text.
using Env = std::map<std::string, std::string>;

// A scalar as a caller holds it. Objects, arrays and null have no scalar text;
// callers holding a JSON value of unknown type use ScalarJSON instead.
using Value = std::variant<std::string, bool, std::int64_t, double>;

// The text of a scalar: a string as itself, a boolean as "true"/"false", an
// integer in decimal, a float as the shortest decimal that reads back as the
// same number, in positional notation (1e21 -> "1" and 21 zeros, 2.5 -> "2.5",
// 3.0 -> "3", 1e-7 -> "0.0000001"). Always present for these types; the
// optional keeps the shape of ScalarJSON.
std::optional<std::string> Scalar(const Value& v);

// The same rules for a value given as its JSON text (as revision values are
// held). Every JSON number is read as a 64-bit float, as the platform reads
// it, so "5" gives "5" and integers beyond 2^53 lose their low digits exactly
// as they do there. An object, an array, null, or text that is not a single
// JSON value gives nullopt: the value produces no environment entry.
std::optional<std::string> ScalarJSON(std::string_view json);

// The environment entries of one value: the key itself, the mapping's names
// for that key (templates expanded, an empty name skipped, the key's own
// entry replaceable), and the key in upper snake case unless already present.
Env Assignments(const Mapping& mapping, std::string_view key, std::string_view value);

// apiKey -> API_KEY, myURL -> MY_URL, HTTPServer -> HTTPSERVER,
// v2Token -> V2_TOKEN, db_host -> DB_HOST.
std::string ScreamingSnake(std::string_view s);

// "http://host" when the TLS mode is exactly "NONE", "https://host" otherwise.
std::string Origin(std::string_view tlsMode, std::string_view host);

// PUBLIC_API_BASE_URL and TAVRIN_PUBLIC_TLS for a public API base URL; empty
// for an empty URL.
Env Derived(std::string_view publicBaseURL);

}  // namespace tavrin::valueenv
