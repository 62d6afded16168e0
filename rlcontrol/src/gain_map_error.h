#pragma once
// The policy configuration reader's error for a gain map that is no map (written as a list or a
// single value): the YAML library would fail on it with an iteration error ("invalid node") that
// names neither the key nor what is wrong. A YAML exception like the reader's others, so callers
// that catch those catch it too; the file fault explanation builds its line from `key` and
// `problem()`.

#include <yaml-cpp/yaml.h>

#include <string>

namespace legged {

class GainMapError : public YAML::RepresentationException {
 public:
  // `key`: the key's path, "walk: control: stiffness"; `found`: what the file holds instead, "a
  // list" or "a single value".
  GainMapError(const YAML::Mark& mark, const std::string& key, const std::string& found)
      : YAML::RepresentationException(mark, "\"" + key + "\" " + problem(found)), key(key),
        found(found) {}

  // "is a list; it must map joint names to values (leg_l1_joint: 60)"
  std::string problem() const { return problem(found); }

  std::string key;
  std::string found;

 private:
  static std::string problem(const std::string& found) {
    return "is " + found + "; it must map joint names to values (leg_l1_joint: 60)";
  }
};

}  // namespace legged
