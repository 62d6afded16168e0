/*
 * Keeps a frame and reads its model's robot type once at construction; a null frame, or one
 * without a robot model, throws std::invalid_argument and no object is made.
 */
#include "ControlFSMData.h"

#include <stdexcept>

namespace {

int robotTypeOf(const std::shared_ptr<Frame>& frame) {
  if (!frame || !frame->mutableRobotModel()) {
    throw std::invalid_argument("ControlFSMData needs a frame that holds a robot model");
  }
  return frame->mutableRobotModel()->robot_type;
}

}  // namespace

ControlFSMData::ControlFSMData(const std::shared_ptr<Frame>& frame_ptr)
    : frame_ptr_(frame_ptr), robot_type_(robotTypeOf(frame_ptr)) {}
