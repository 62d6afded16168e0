#pragma once
// The generated test policy evaluated with plain Eigen: the floor a hand-written network reaches
// on this machine. Compiled in its own unit with the machine's instruction set; no Eigen type
// crosses this header, so the other units keep the library's layout of Eigen members.

#include <memory>
#include <string>

class EigenMlp {
 public:
  // Reads the Gemm layers w0/b0, w1/b1, ... of the model file (ELU between them); throws
  // std::runtime_error if it has none.
  explicit EigenMlp(const std::string& model);
  ~EigenMlp();
  EigenMlp(const EigenMlp&) = delete;
  EigenMlp& operator=(const EigenMlp&) = delete;

  float* input();  // inputs() values, read by run()
  int inputs() const;
  void run();
  const float* output() const;  // the last layer's values after run()
  std::string shape() const;    // e.g. "190-512-256-128-10"

 private:
  struct Layers;
  std::unique_ptr<Layers> layers_;
};
