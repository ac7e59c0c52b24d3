/*
 * Derives the slice timing fields of a NIfTI-1 header from slice start times. Slice indices are
 * sorted by time, and that order is compared with six acquisition patterns built for the same
 * slice count. The header setter stores the code found, or 0, beside the slice range, duration and
 * axis byte.
 */
#include "nifti/slice_fields.h"

#include <algorithm>
#include <numeric>

namespace palomir {

namespace {

// The order NIfTI-1's slice codes 1-6 acquire n slices in.
std::vector<int> PatternOf(int code, int n) {
  std::vector<int> order;
  // A start outside 0..n-1 adds nothing; with n = 5, code 3 gives 0 2 4 1 3.
  const auto run = [&](int from, int step) {
    for (int k = from; k >= 0 && k < n; k += step) order.push_back(k);
  };
  switch (code) {
    case 1:
      run(0, 1);
      break;  // SEQ_INC
    case 2:
      run(n - 1, -1);
      break;  // SEQ_DEC
    case 3:
      run(0, 2), run(1, 2);
      break;  // ALT_INC
    case 4:
      run(n - 1, -2), run(n - 2, -2);
      break;  // ALT_DEC
    case 5:
      run(1, 2), run(0, 2);
      break;  // ALT_INC2
    case 6:
      run(n - 2, -2), run(n - 1, -2);
      break;  // ALT_DEC2
  }
  return order;
}

}  // namespace

char NiftiSliceCode(const std::vector<double>& t) {
  const int n = static_cast<int>(t.size());
  if (n < 2) return 0;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return t[static_cast<std::size_t>(a)] < t[static_cast<std::size_t>(b)];
  });
  // Slices acquired at once (several bands) fit no pattern.
  for (int i = 1; i < n; ++i)
    if (t[static_cast<std::size_t>(order[i])] == t[static_cast<std::size_t>(order[i - 1])])
      return 0;
  // The lowest code wins: two ascending slices match 1 and 3, giving 1.
  for (int code = 1; code <= 6; ++code)
    if (PatternOf(code, n) == order) return static_cast<char>(code);
  return 0;
}

void SetNiftiSliceTiming(Nifti1Header& h, const std::vector<double>& startTimes,
                         double sliceDuration, std::optional<int> phaseAxis) {
  h.slice_code = NiftiSliceCode(startTimes);
  h.slice_start = 0;
  // The empty case is apart because size() - 1 would wrap.
  h.slice_end = static_cast<std::int16_t>(startTimes.empty() ? 0 : startTimes.size() - 1);
  h.slice_duration = static_cast<float>(sliceDuration);
  // dim_info: freq_dim | phase_dim << 2 | slice_dim << 4, each 1-based, 0 for unknown.
  int info = 3 << 4;
  // Read is the other in-plane axis: phase 0 gives 2 | 1 << 2, so info is 54.
  if (phaseAxis && *phaseAxis >= 0 && *phaseAxis <= 1)
    info |= (2 - *phaseAxis) | (*phaseAxis + 1) << 2;
  h.dim_info = static_cast<char>(info);
}

}  // namespace palomir
