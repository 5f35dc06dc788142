#pragma once
// The benchmark table: one markdown row per figure, printed as soon as it is measured, and the
// statistics the rows are made of.
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string figure;
  std::string value;
  std::string floor;  // "—" where the figure has none
  std::optional<double> ratio;
  std::string goal;         // "—" where there is none
  std::optional<bool> met;  // nullopt: no goal
};
void print_row(const Row& row);

double median(std::vector<double> samples);
// The nearest-rank percentile, `fraction` in (0, 1].
double percentile(std::vector<double> samples, double fraction);
double sum(const std::vector<double>& samples);

// Seconds as the table shows them: µs below a millisecond, ms below a second, else s.
std::string duration_text(double seconds);

}  // namespace bench
