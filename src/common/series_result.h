#pragma once
#include <optional>
#include <string>
#include <utility>

namespace palomir {

// A series that did not get through a step: why, as a value for the caller (a batch, a BIDS
// placement) to keep, list or pass on. The reason is the text of the message that ended it,
// which the step has shown; a step that leaves the showing to its caller says so.
struct Stopped {
  std::string reason;  // empty when the user cancelled, or no message said why
};

// What a step of one series gives: its value, or why there is none.
template <typename T>
class SeriesResult {
 public:
  SeriesResult(T value) : value_(std::move(value)) {}              // NOLINT: a value is a result
  SeriesResult(Stopped stop) : reason_(std::move(stop.reason)) {}  // NOLINT: so is a stop

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Why there is no value; empty when there is one.
  const std::string& reason() const { return reason_; }
  // The stop, to pass on from a step that uses this one.
  Stopped stop() const { return {reason_}; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

// A run that completed, its files in place (warnings allowed).
struct Completed {};
using RunResult = SeriesResult<Completed>;

}  // namespace palomir
