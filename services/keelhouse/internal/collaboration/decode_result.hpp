#pragma once
// Turns the answer of an idempotent create (Postgres::Idempotent) back into the typed
// record, so a create returns the same form on its first run and on every replay.

#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::collaboration {

// The JSON text of a record with a WriteJson(qor::json::Writer&, const T&) overload.
template <class T>
std::string EncodeRecord(const T& value) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, value);
  return out;
}

// A record with the HTTP-style status of the create that produced it (201 created, 200
// an existing record handed back).
template <class T>
struct Created {
  T value{};
  int status = 0;
};

// Decodes body into T (a record with DecodeJson found by argument-dependent lookup); keys
// that T does not know are ignored, missing keys leave their fields empty. A body that does
// not decode fails with "decode idempotent collaboration result: <decoder's error>", the
// decoder's error kept reachable. Pure; thread-safe.
template <class T>
qor::Result<Created<T>> DecodeResult(std::string_view body, int status) {
  Created<T> out;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (qor::Status s = qor::json::Decode(body, out.value, options); !s) {
    return qor::Fail(s.error(), "decode idempotent collaboration result");
  }
  out.status = status;
  return out;
}

// As above for the answer of Postgres::Idempotent (any type with body and status); its
// error is returned unchanged.
template <class T, class Answer>
qor::Result<Created<T>> DecodeResult(const qor::Result<Answer>& answer) {
  if (!answer) return qor::Fail(answer.error());
  return DecodeResult<T>(answer->body, answer->status);
}

}  // namespace keelhouse::collaboration
