/*
 * Formats benchmark results as six-column markdown rows and computes the statistics in them.
 * Samples to be sorted arrive by value, so the caller's list keeps its measured order.
 */
#include "table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace bench {

void print_row(const Row& row) {
  const std::string ratio = row.ratio ? fmt::format("{:.2f}x", *row.ratio) : "—";
  const std::string met = row.met ? (*row.met ? "yes" : "**no**") : "—";
  fmt::print("| {} | {} | {} | {} | {} | {} |\n", row.figure, row.value, row.floor, ratio, row.goal,
             met);
  std::fflush(stdout);
}

// Takes a measured sample and never averages two: of four samples it is the second smallest.
double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) throw std::invalid_argument("no samples");
  std::sort(samples.begin(), samples.end());
  // Ranks count from 1: 0.99 of 250 samples gives 247.5, hence the 248th smallest. The clamp keeps
  // the index inside the list.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double sum(const std::vector<double>& samples) {
  return std::accumulate(samples.begin(), samples.end(), 0.0);
}

std::string duration_text(double seconds) {
  // For example, 0.0123 seconds prints as 12.300 ms.
  if (seconds < 1e-3) return fmt::format("{:.1f} µs", seconds * 1e6);
  if (seconds < 1) return fmt::format("{:.3f} ms", seconds * 1e3);
  return fmt::format("{:.2f} s", seconds);
}

}  // namespace bench
