#pragma once
// The fade of drawing-tree textures: N transition steps and the minimum
// transparency m of the placeholder, from the settings key, and the table
// T[i] = (N - i) x 0.87 / N + 0.13 for i = 0..N with T[0] = 1.0.
struct TreeTransition {
  static constexpr int kMaxSteps = 32;
  int steps = 32;         // N, 1..32
  double minimum = 0.49;  // m, 0.05..1.00
  float table[kMaxSteps + 1] = {};
  // k = N - trunc((m - 0.13) x N / 0.87): the step the placeholder stops at.
  int MinimumStep() const;
};

// Reads the two settings (writing back what is missing or refused) and
// builds the table.
TreeTransition ReadTreeTransition();
// The process's table, read once.
const TreeTransition& GetTreeTransition();
