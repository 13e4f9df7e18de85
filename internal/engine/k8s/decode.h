// Reading the parts of cluster documents the engine needs, with the strict
// rules of jsonrec: a missing key or null leaves a field empty, a value of
// another type fails and names where it sits ("status.workloads[1].ready:
// expected boolean, got string"). For the engine's .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "internal/base/jsonrec.h"

namespace tavrin::k8s::detail {

inline constexpr jsonrec::Style kDecodeStyle{};

// The document itself must be an object.
inline void requireObject(const nlohmann::json& j) {
  if (!j.is_object()) jsonrec::WrongType(j, "object", kDecodeStyle);
}

// The object under `key`, handed to `fn`; nothing when absent or null.
template <class F>
void underObject(const nlohmann::json& j, const char* key, F&& fn) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  jsonrec::Descend(jsonrec::DecodeError::Step::Field, key, [&] {
    requireObject(*it);
    fn(*it);
  });
}

// Each object of the list under `key`, in order; a null element reads as an
// empty object.
template <class F>
void eachObject(const nlohmann::json& j, const char* key, F&& fn) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  jsonrec::Descend(jsonrec::DecodeError::Step::Field, key, [&] {
    if (!it->is_array()) jsonrec::WrongType(*it, "array", kDecodeStyle);
    for (size_t i = 0; i < it->size(); ++i) {
      jsonrec::Descend(jsonrec::DecodeError::Step::Index, std::to_string(i), [&] {
        const nlohmann::json& e = (*it)[i];
        if (e.is_null()) {
          fn(nlohmann::json::object());
          return;
        }
        requireObject(e);
        fn(e);
      });
    }
  });
}

template <class T>
void field(const nlohmann::json& j, const char* key, T& out) {
  jsonrec::Get(j, key, out, kDecodeStyle);
}

}  // namespace tavrin::k8s::detail
