/*
 * Parses an ONNX file's float initializers into named flat tensors. read() loads the whole file
 * into memory, walks the top-level message looking for graph fields, and passes each initializer
 * submessage to readTensor. Reader is a cursor over a byte range: bytes() returns a sub-Reader for
 * a length-delimited field and moves past it, so nested messages are parsed in place without
 * copying. Fields that are not needed are skipped by wire type. Truncated data or an unsupported
 * wire type throws std::runtime_error.
 */
#pragma once
// Reads the float initializers (the weights) of an ONNX model file without the protobuf library:
// the file is a protobuf message, and the few fields needed here are decoded by hand.
//   ModelProto.graph = 7 -> GraphProto.initializer = 5 -> TensorProto: dims = 1, data_type = 2,
//   float_data = 4, name = 8, raw_data = 9 (little-endian floats).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnx_initializers {

// dims are kept as stored in the file; values are flat, in the file's order.
struct Tensor {
  std::vector<int64_t> dims;
  std::vector<float> values;
};

class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}
  bool done() const { return at_ >= end_; }

  // Base-128 varint: each byte contributes its low 7 bits, least significant group first, and a
  // set high bit means another byte follows. For example, 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten
  // continuation bytes in a row throw.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end_) throw std::runtime_error("truncated varint");
      const uint8_t byte = *at_++;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("varint too long");
  }
  Reader bytes() {
    const uint64_t size = varint();
    // The size is checked against the remaining bytes before the sub-range is formed, so an
    // oversized length throws instead of reaching past the end.
    if (size > static_cast<uint64_t>(end_ - at_)) throw std::runtime_error("truncated field");
    Reader inner(at_, at_ + size);
    at_ += size;
    return inner;
  }
  // The wire types are 0 varint, 1 eight bytes, 2 length-delimited and 5 four bytes. The group
  // types 3 and 4 throw.
  void skip(uint32_t wireType) {
    switch (wireType) {
      case 0: varint(); return;
      case 1: advance(8); return;
      case 2: bytes(); return;
      case 5: advance(4); return;
      default: throw std::runtime_error("unsupported protobuf wire type");
    }
  }
  float fixed32Float() {
    float value;
    if (end_ - at_ < 4) throw std::runtime_error("truncated float");
    std::memcpy(&value, at_, 4);
    at_ += 4;
    return value;
  }
  const uint8_t* begin() const { return at_; }
  size_t size() const { return static_cast<size_t>(end_ - at_); }

 private:
  void advance(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) throw std::runtime_error("truncated field");
    at_ += n;
  }
  const uint8_t* at_;
  const uint8_t* end_;
};

constexpr int kFloat = 1;  // TensorProto.DataType.FLOAT

inline void readTensor(Reader message, std::map<std::string, Tensor>& out) {
  Tensor tensor;
  std::string name;
  int64_t dataType = 0;
  while (!message.done()) {
    // The key is field << 3 | wire. For example, 0x08 is field 1 as a varint and 0x0A is field 1
    // packed.
    const uint64_t key = message.varint();
    const auto field = static_cast<uint32_t>(key >> 3);
    const auto wire = static_cast<uint32_t>(key & 7);
    if (field == 1 && wire == 0) {
      tensor.dims.push_back(static_cast<int64_t>(message.varint()));
    } else if (field == 1 && wire == 2) {
      for (Reader packed = message.bytes(); !packed.done();) {
        tensor.dims.push_back(static_cast<int64_t>(packed.varint()));
      }
    } else if (field == 2 && wire == 0) {
      dataType = static_cast<int64_t>(message.varint());
    } else if (field == 4 && wire == 2) {
      for (Reader packed = message.bytes(); !packed.done();) {
        tensor.values.push_back(packed.fixed32Float());
      }
    } else if (field == 4 && wire == 5) {
      tensor.values.push_back(message.fixed32Float());
    } else if (field == 8 && wire == 2) {
      const Reader text = message.bytes();
      name.assign(reinterpret_cast<const char*>(text.begin()), text.size());
    } else if (field == 9 && wire == 2) {
      const Reader raw = message.bytes();
      // Any trailing bytes beyond a multiple of 4 are dropped. raw_data replaces the values
      // gathered so far, while float_data appends to them.
      tensor.values.resize(raw.size() / sizeof(float));
      std::memcpy(tensor.values.data(), raw.begin(), tensor.values.size() * sizeof(float));
    } else {
      message.skip(wire);
    }
  }
  // Tensors with any other type, or with no data_type field (left at 0), are dropped. A repeated
  // name overwrites the earlier tensor.
  if (dataType == kFloat) out[name] = std::move(tensor);
}

// Every float initializer of the model's graph, by name. Throws std::runtime_error on a file
// that cannot be read or parsed.
inline std::map<std::string, Tensor> read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  std::map<std::string, Tensor> tensors;
  for (Reader model(data.data(), data.data() + data.size()); !model.done();) {
    const uint64_t key = model.varint();
    // The graph field's key is 7 << 3 | 2 = 58; any other key is skipped.
    if ((key >> 3) != 7 || (key & 7) != 2) {
      model.skip(static_cast<uint32_t>(key & 7));
      continue;
    }
    for (Reader graph = model.bytes(); !graph.done();) {
      const uint64_t graphKey = graph.varint();
      // The initializer key is 5 << 3 | 2 = 42.
      if ((graphKey >> 3) == 5 && (graphKey & 7) == 2) {
        readTensor(graph.bytes(), tensors);
      } else {
        graph.skip(static_cast<uint32_t>(graphKey & 7));
      }
    }
  }
  return tensors;
}

}  // namespace onnx_initializers
