/*
 * Evaluates a fully connected network with Eigen, using weights and biases taken from an ONNX
 * file's initializers. The constructor turns consecutive w{i}/b{i} pairs into layers. Each layer
 * owns its weights, its bias and a result vector sized once at construction. run() passes the
 * input vector through the layers in order, each layer reading the previous layer's result, with
 * ELU after every layer except the last. output() points into the last layer's result, so it is
 * meaningful only after run().
 */
#include "eigen_mlp.h"

#include "onnx_initializers.h"

#include <Eigen/Core>

#include <cmath>
#include <stdexcept>
#include <vector>

struct EigenMlp::Layers {
  struct Layer {
    Eigen::MatrixXf weights;
    Eigen::VectorXf bias;
    Eigen::VectorXf result;
  };
  std::vector<Layer> layers;
  Eigen::VectorXf input;
};

EigenMlp::EigenMlp(const std::string& model) : layers_(std::make_unique<Layers>()) {
  const auto tensors = onnx_initializers::read(model);
  // The loop stops at the first index that lacks either tensor, so a w3 after a missing w2 is
  // never read.
  for (int i = 0;; ++i) {
    const auto w = tensors.find("w" + std::to_string(i));
    const auto b = tensors.find("b" + std::to_string(i));
    if (w == tensors.end() || b == tensors.end()) break;
    // dims.at throws std::out_of_range for a weight with fewer than two dimensions. For example,
    // dims [190, 512] give in 190 and out 512, which makes a 512x190 matrix.
    const auto in = static_cast<Eigen::Index>(w->second.dims.at(0));
    const auto out = static_cast<Eigen::Index>(w->second.dims.at(1));
    // Gemm's weight is [in, out] in row-major order: the same bytes as its transpose [out, in]
    // in Eigen's column-major order.
    Layers::Layer layer;
    layer.weights = Eigen::Map<const Eigen::MatrixXf>(w->second.values.data(), out, in);
    layer.bias = Eigen::Map<const Eigen::VectorXf>(b->second.values.data(), out);
    // Sized here so that run() writes into storage that already exists.
    layer.result = Eigen::VectorXf::Zero(out);
    layers_->layers.push_back(std::move(layer));
  }
  if (layers_->layers.empty()) throw std::runtime_error("no Gemm layers w0/b0 in " + model);
  layers_->input = Eigen::VectorXf::Zero(layers_->layers.front().weights.cols());
}

EigenMlp::~EigenMlp() = default;

float* EigenMlp::input() { return layers_->input.data(); }
int EigenMlp::inputs() const { return static_cast<int>(layers_->input.size()); }

void EigenMlp::run() {
  auto& layers = layers_->layers;
  // x moves along the chain: first the input, then each layer's result in turn.
  const Eigen::VectorXf* x = &layers_->input;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto& layer = layers[i];
    // noalias is sound here because x never points at this layer's own result.
    layer.result.noalias() = layer.weights * *x;
    layer.result += layer.bias;
    if (i + 1 < layers.size()) {
      // ELU with alpha 1: v itself when positive, otherwise e^v - 1, where expm1 keeps precision
      // near zero. The last layer stays linear.
      layer.result = layer.result.unaryExpr([](float v) { return v > 0.0f ? v : std::expm1(v); });
    }
    x = &layer.result;
  }
}

// The constructor throws on zero layers, so back() always has a layer to return.
const float* EigenMlp::output() const { return layers_->layers.back().result.data(); }

std::string EigenMlp::shape() const {
  std::string text = std::to_string(layers_->input.size());
  for (const auto& layer : layers_->layers) text += "-" + std::to_string(layer.weights.rows());
  return text;
}
