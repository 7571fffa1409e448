// Runs a call when the scope that holds it is left, by whatever way: a thread body's marks that
// the orderly stop waits for must be made even when the body throws.
#pragma once

#include <utility>

namespace qvt {

template <typename Call>
class AtScopeExit {
 public:
  explicit AtScopeExit(Call call) : call_(std::move(call)) {}
  ~AtScopeExit() { call_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;
  AtScopeExit(AtScopeExit&&) = delete;
  AtScopeExit& operator=(AtScopeExit&&) = delete;

 private:
  Call call_;
};

}  // namespace qvt
