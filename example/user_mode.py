"""User mode from Python: this script drives all 18 joints itself, once per control cycle.

It blends the robot from where it lies to the standing pose, holds it there, and lets the
remote's forward stick swing both arms. Run it with example/ as the working directory (it reads
config/hwconfig.yaml there); see the README's "Python module" section.

    python user_mode.py            run until Ctrl-C
    python user_mode.py 10         run for 10 seconds
"""

import sys
import threading
import time

import numpy  # noqa: F401  (imported here, not by the first array read on the control thread)
import tavrin_interface as ti

BLEND_SECONDS = 1.5
KP, KD = 20.0, 0.5
JOINTS = ["arm_l1_joint", "arm_l2_joint", "arm_l3_joint", "arm_l4_joint",
          "leg_l1_joint", "leg_l2_joint", "leg_l3_joint", "leg_l4_joint", "leg_l5_joint",
          "arm_r1_joint", "arm_r2_joint", "arm_r3_joint", "arm_r4_joint",
          "leg_r1_joint", "leg_r2_joint", "leg_r3_joint", "leg_r4_joint", "leg_r5_joint"]
ARM_SWING = {"arm_l1_joint": 0.5, "arm_r1_joint": -0.5}  # radians at full stick

stand = ti.JointState()
stand.arm_l2_joint, stand.arm_r2_joint = 0.3, -0.3
stand.leg_l3_joint = stand.leg_r3_joint = -0.1495
stand.leg_l4_joint = stand.leg_r4_joint = 0.3215
stand.leg_l5_joint = stand.leg_r5_joint = -0.172

robot = ti.Controllerbase()
start_pose = None
started = None
reached = threading.Event()


def control_cycle():
    """Called by the control thread every cycle: read the robot, command every joint."""
    global start_pose, started
    joints = robot.get_joint_state()
    if start_pose is None:
        start_pose, started = [j.pos for j in joints], time.monotonic()
    progress = min(1.0, (time.monotonic() - started) / BLEND_SECONDS)
    forward = robot.get_jsdata().axes[1]
    for i, name in enumerate(JOINTS):
        target = getattr(stand, name) + ARM_SWING.get(name, 0.0) * forward
        cmd = ti.MotorCmd()
        cmd.motor_id = i
        cmd.pos = start_pose[i] + (target - start_pose[i]) * progress
        cmd.kp, cmd.kd = KP, KD
        robot.set_joint(cmd)
    if progress >= 1.0:
        reached.set()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else float("inf")
    robot.setpycallback(control_cycle)  # before init: the first cycle already calls it
    if not robot.init(ti.ControlMode.USERMODE):
        sys.exit("the controller did not start")
    end = time.monotonic() + seconds
    announced = False
    try:
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
            if reached.is_set() and not announced:
                print("stand pose reached")
                announced = True
            imu = robot.get_imu_data()
            legs = [round(j.pos, 3) for j in robot.get_joint_state()[4:9]]
            print(f"left leg {legs}  imu orientation {imu.ori.round(3).tolist()}  "
                  f"sticks {robot.get_jsdata().axes.tolist()}")
    except KeyboardInterrupt:
        pass
    # Leaving the script stops the calls into Python; the joints are then damped until exit.


if __name__ == "__main__":
    main()
