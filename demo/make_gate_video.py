#!/usr/bin/python3
"""Builds gate.avi, the monitor's bundled recording.

A gate-camera style video made from the five photos beside this script:
the cars come towards the camera one after another over an empty gate
scene, each growing from afar to close by, long enough for the monitor to
read its plate in well over 30 frames. MJPG in AVI, 25 frames per second.

Run: /usr/bin/python3 demo/make_gate_video.py [OUTPUT] [--frames-per-car N]
     [--gap N] [--width W --height H]
"""

import argparse
import glob
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 25.0

# Share of each photo (from the top) that holds the car; below it is road.
CAR_ROWS = 0.8
# The photos' plates sit near this point (fractions of width and height);
# the approach keeps it in view.
PLATE_ANCHOR = (0.5, 0.46)


def gate_background(width, height):
    """An empty gate: sky-grey wall, asphalt, lane marks and a barrier arm."""
    image = np.zeros((height, width, 3), np.uint8)
    horizon = int(height * 0.35)
    for y in range(height):
        if y < horizon:
            shade = 150 + int(40 * y / horizon)
            image[y] = (shade + 10, shade, shade - 10)
        else:
            shade = 70 + int(50 * (y - horizon) / (height - horizon))
            image[y] = (shade, shade, shade)
    # Lane edges converging towards the gate.
    centre = width // 2
    for side in (-1, 1):
        cv2.line(image, (centre + side * width // 10, horizon),
                 (centre + side * width // 2, height), (200, 200, 200), max(2, width // 200))
    # Booth on the left and the barrier arm across the top.
    cv2.rectangle(image, (width // 20, horizon - height // 5), (width // 6, horizon + height // 10),
                  (90, 110, 130), -1)
    arm_y = horizon - height // 12
    for k, x in enumerate(range(width // 6, width - width // 6, width // 24)):
        colour = (40, 40, 220) if k % 2 == 0 else (235, 235, 235)
        cv2.rectangle(image, (x, arm_y), (x + width // 24, arm_y + max(4, height // 60)), colour, -1)
    return image


def feather_mask(height, width, border):
    """1 inside, falling smoothly to 0 over border pixels at each edge."""
    ys = np.minimum(np.arange(height), np.arange(height)[::-1]).astype(np.float32)
    xs = np.minimum(np.arange(width), np.arange(width)[::-1]).astype(np.float32)
    ramp_y = np.clip(ys / max(border, 1), 0, 1)
    ramp_x = np.clip(xs / max(border, 1), 0, 1)
    return np.outer(ramp_y, ramp_x)[:, :, None]


def composite(background, car, scale, anchor_to, alpha):
    """Pastes car scaled by scale so that its plate anchor lands on anchor_to."""
    frame = background.astype(np.float32)
    h, w = car.shape[:2]
    sw, sh = max(1, int(round(w * scale))), max(1, int(round(h * scale)))
    scaled = cv2.resize(car, (sw, sh), interpolation=cv2.INTER_AREA).astype(np.float32)
    mask = feather_mask(sh, sw, int(0.06 * min(sw, sh))) * alpha
    left = int(round(anchor_to[0] - PLATE_ANCHOR[0] * w * scale))
    top = int(round(anchor_to[1] - PLATE_ANCHOR[1] * h / CAR_ROWS * scale))
    fh, fw = frame.shape[:2]
    x0, y0 = max(left, 0), max(top, 0)
    x1, y1 = min(left + sw, fw), min(top + sh, fh)
    if x0 >= x1 or y0 >= y1:
        return background.copy()
    patch = scaled[y0 - top:y1 - top, x0 - left:x1 - left]
    m = mask[y0 - top:y1 - top, x0 - left:x1 - left]
    frame[y0:y1, x0:x1] = frame[y0:y1, x0:x1] * (1 - m) + patch * m
    return np.clip(frame, 0, 255).astype(np.uint8)


def approach_frames(background, photo, count):
    """The car from afar to close by: the scale grows, the plate moves down."""
    width, height = background.shape[1], background.shape[0]
    car = photo[:int(photo.shape[0] * CAR_ROWS)]
    # Scales chosen so the plate (about 0.28 of the photo's width) grows from
    # about 90 to 190 pixels on a 1280-wide frame.
    start, end = 0.45 * width / 1280, 0.95 * width / 1280
    for i in range(count):
        t = i / max(count - 1, 1)
        eased = t * t * (3 - 2 * t)
        scale = start + (end - start) * eased
        anchor = (width * (0.5 + 0.03 * (1 - t)), height * (0.55 + 0.10 * eased))
        alpha = min(1.0, (i + 1) / 5.0)
        yield composite(background, car, scale, anchor, alpha)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="gate.avi")
    parser.add_argument("--frames-per-car", type=int, default=75)
    parser.add_argument("--gap", type=int, default=12, help="empty frames before, between and after the cars")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    args = parser.parse_args()
    if args.frames_per_car < 1 or args.gap < 0 or args.width < 16 or args.height < 16:
        parser.error("frames per car must be at least 1, the gap not negative, the size at least 16 x 16")

    photos = sorted(glob.glob(os.path.join(glob.escape(HERE), "*.jpg")))
    if len(photos) != 5:
        sys.exit("make_gate_video: expected the five demo photos beside the script, found %d" % len(photos))
    background = gate_background(args.width, args.height)
    writer = cv2.VideoWriter(args.output, cv2.VideoWriter_fourcc(*"MJPG"), FPS, (args.width, args.height))
    if not writer.isOpened():
        sys.exit("make_gate_video: cannot write %s" % args.output)

    frames = 0
    for _ in range(args.gap):
        writer.write(background)
        frames += 1
    for path in photos:
        photo = cv2.imdecode(np.fromfile(path, np.uint8), cv2.IMREAD_COLOR)
        if photo is None:
            sys.exit("make_gate_video: cannot read %s" % path)
        for frame in approach_frames(background, photo, args.frames_per_car):
            writer.write(frame)
            frames += 1
        for _ in range(args.gap):
            writer.write(background)
            frames += 1
    writer.release()
    print("%s: %d frames, %d x %d, %.0f fps" % (args.output, frames, args.width, args.height, FPS))


if __name__ == "__main__":
    main()
