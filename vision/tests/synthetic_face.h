// A frontal face drawn as landmarks only: the points the tensors use sit where
// a face looking at the camera has them, every other point on the nose tip.
#ifndef ORVANT_VISION_TESTS_SYNTHETIC_FACE_H_
#define ORVANT_VISION_TESTS_SYNTHETIC_FACE_H_

#include <vector>

#include "vision/gaze_preprocess.h"

namespace orvant::testing {

inline std::vector<Point3> syntheticFace() {
  std::vector<Point3> points(landmark::kRequiredCount, Point3{0.5f, 0.5f, 0.0f});
  auto set = [&](int index, float x, float y) { points[index] = {x, y, 0.0f}; };
  set(landmark::kNoseTip, 0.5f, 0.5f);
  set(landmark::kChin, 0.5f, 0.75f);
  set(landmark::kFirstEyeOuter, 0.38f, 0.38f);
  set(landmark::kFirstEyeInner, 0.46f, 0.38f);
  set(landmark::kSecondEyeInner, 0.54f, 0.38f);
  set(landmark::kSecondEyeOuter, 0.62f, 0.38f);
  set(landmark::kMouthFirst, 0.44f, 0.62f);
  set(landmark::kMouthSecond, 0.56f, 0.62f);
  set(landmark::kFirstIris, 0.42f, 0.38f);
  set(landmark::kSecondIris, 0.58f, 0.38f);
  set(landmark::kFirstUpperLid, 0.42f, 0.36f);
  set(landmark::kSecondUpperLid, 0.58f, 0.36f);
  return points;
}

// The same points as the flat x, y, z array of the C interface.
inline std::vector<float> flatten(const std::vector<Point3>& points) {
  std::vector<float> flat;
  for (const Point3& p : points) flat.insert(flat.end(), {p.x, p.y, p.z});
  return flat;
}

}  // namespace orvant::testing

#endif  // ORVANT_VISION_TESTS_SYNTHETIC_FACE_H_
