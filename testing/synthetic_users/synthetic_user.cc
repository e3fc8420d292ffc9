#include "testing/synthetic_users/synthetic_user.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace orvant::synthetic {
namespace {

constexpr int kLandmarkCount = 478;
constexpr int kMeshCount = 468;
// Points outside the face: a ring this many times the face's half size from
// its middle, and the image's corners and edges pushed this far out.
constexpr double kRingScale = 1.35;
constexpr int kRingPoints = 24;
constexpr double kFarMargin = 2.0;
// Outline of each eye's lid opening, in order around it (landmark numbers),
// and the iris centre and its four rim points; the first eye is the one on
// the image's left.
constexpr std::array<int, 16> kOutlines[2] = {
    {33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246},
    {263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466}};
constexpr int kIrisCentres[2] = {468, 473};
// The outlines run from the outer corner along the lower lid to the inner
// corner (point 8) and back along the upper lid.
constexpr size_t kLidPoints = 8;
// Coverage is computed on a grid this many times finer than the frame's
// pixels, with polygon corners kept to 1/16 of that grid.
constexpr int kSupersample = 8;
constexpr int kSubpixelBits = 4;
// The painted eye white reaches a little past the landmarks' outline, so no
// rim of the image's own iris shows beside the drawn one.
constexpr double kOutlineGrowth = 1.06;
constexpr int kIrisRimPoints = 72;
constexpr double kPupilShare = 0.42;
constexpr double kLimbusShare = 0.82;
// Softness of the drawn edges: the camera's optics, in frame pixels.
constexpr double kEdgeBlurSigma = 0.55;

cv::Point2d landmarkPixel(const std::vector<float>& landmarks, int index, const cv::Mat& image) {
  return {landmarks[3 * index] * image.cols, landmarks[3 * index + 1] * image.rows};
}

cv::Vec3d normalised(const cv::Vec3d& v) { return v / cv::norm(v); }

// Mean colour of the pixels of `image` inside `outline` whose brightness ranks
// between the shares `low` and `high` of them, and, when `disc` has a
// positive radius, that lie inside it too.
cv::Vec3d sampledColour(const cv::Mat& image, const std::vector<cv::Point2d>& outline, cv::Point2d discCentre,
                        double discRadius, double low, double high) {
  std::vector<cv::Point> polygon;
  for (const cv::Point2d& p : outline) polygon.emplace_back(cvRound(p.x - 0.5), cvRound(p.y - 0.5));
  cv::Mat mask = cv::Mat::zeros(image.size(), CV_8U);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
  std::vector<cv::Vec3b> pixels;
  const cv::Rect box = cv::boundingRect(polygon) & cv::Rect(0, 0, image.cols, image.rows);
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      if (discRadius > 0 && std::hypot(x + 0.5 - discCentre.x, y + 0.5 - discCentre.y) > discRadius) continue;
      pixels.push_back(image.at<cv::Vec3b>(y, x));
    }
  }
  if (pixels.empty()) throw std::invalid_argument("an eye of the face image has no pixels inside its outline");
  std::sort(pixels.begin(), pixels.end(),
            [](const cv::Vec3b& a, const cv::Vec3b& b) { return a[0] + a[1] + a[2] < b[0] + b[1] + b[2]; });
  const size_t from = static_cast<size_t>(low * (pixels.size() - 1));
  const size_t to = std::max(from + 1, static_cast<size_t>(high * pixels.size()));
  cv::Vec3d sum = 0;
  for (size_t i = from; i < to; ++i) sum += cv::Vec3d(pixels[i][0], pixels[i][1], pixels[i][2]);
  return sum / static_cast<double>(to - from);
}

// Share of each pixel of the frame patch at `origin` (size `size`) that
// `polygon` (continuous frame coordinates) covers, 0..1.
cv::Mat coverage(const std::vector<cv::Point2d>& polygon, cv::Point origin, cv::Size size) {
  cv::Mat fine = cv::Mat::zeros(size.height * kSupersample, size.width * kSupersample, CV_8U);
  std::vector<cv::Point> points;
  points.reserve(polygon.size());
  for (const cv::Point2d& p : polygon) {
    // Pixel i of the fine grid covers [i, i + 1) / kSupersample of the frame
    // from the patch's origin, and fillPoly takes integer points as centres.
    points.emplace_back(cvRound(((p.x - origin.x) * kSupersample - 0.5) * (1 << kSubpixelBits)),
                        cvRound(((p.y - origin.y) * kSupersample - 0.5) * (1 << kSubpixelBits)));
  }
  cv::fillPoly(fine, std::vector<std::vector<cv::Point>>{points}, cv::Scalar(255), cv::LINE_8, kSubpixelBits);
  cv::Mat coarse;
  cv::resize(fine, coarse, size, 0, 0, cv::INTER_AREA);
  cv::Mat out;
  coarse.convertTo(out, CV_32F, 1.0 / 255.0);
  cv::GaussianBlur(out, out, cv::Size(0, 0), kEdgeBlurSigma);
  return out;
}

}  // namespace

SyntheticUser::SyntheticUser(const cv::Mat& face, const std::vector<float>& landmarks, const Scene& scene)
    : scene_(scene), face_(face.clone()) {
  if (face_.empty() || face_.type() != CV_8UC3) throw std::invalid_argument("the face image must be 8-bit BGR");
  if (landmarks.size() < 3 * kLandmarkCount) throw std::invalid_argument("the face needs 478 landmarks");
  const cv::Point2d first = landmarkPixel(landmarks, kIrisCentres[0], face_);
  const cv::Point2d second = landmarkPixel(landmarks, kIrisCentres[1], face_);
  const double ipdPx = cv::norm(second - first);
  if (!(ipdPx > 1)) throw std::invalid_argument("the face's iris centres coincide");
  eyeMidpoint_ = (first + second) * 0.5;
  mmPerFacePx_ = scene_.ipdMm / ipdPx;
  const double z = scene_.distanceMm;
  eyeMidpointWorld_ = {0, (scene_.eyeLevel - 0.5) * scene_.frameHeight * z / scene_.focalPx, z};

  // The landmarker's depth is on the scale of x across the image; the eyes'
  // plane (their irises' depth) is depth 0.
  const double depthScale = face_.cols * mmPerFacePx_;
  const double eyesDepth = 0.5 * (landmarks[3 * kIrisCentres[0] + 2] + landmarks[3 * kIrisCentres[1] + 2]);
  auto depthOf = [&](int index) { return (landmarks[3 * index + 2] - eyesDepth) * depthScale; };
  cv::Point2d low(1e9, 1e9), high(-1e9, -1e9);
  std::vector<double> meshDepths;
  for (int i = 0; i < kMeshCount; ++i) {
    const cv::Point2d p = landmarkPixel(landmarks, i, face_);
    controls_.push_back(p);
    controlDepth_.push_back(depthOf(i));
    meshDepths.push_back(depthOf(i));
    low = {std::min(low.x, p.x), std::min(low.y, p.y)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y)};
  }
  // Everything beyond the face (hair, neck, background) lies on one plane at
  // the depth of the face's outline, the farthest tenth of the mesh.
  std::sort(meshDepths.begin(), meshDepths.end());
  double backDepth = 0;
  const size_t farthest = meshDepths.size() / 10;
  for (size_t i = meshDepths.size() - farthest; i < meshDepths.size(); ++i) backDepth += meshDepths[i] / farthest;
  const cv::Point2d middle = (low + high) * 0.5, half = (high - low) * 0.5;
  for (int k = 0; k < kRingPoints; ++k) {
    const double a = 2 * std::numbers::pi * k / kRingPoints;
    controls_.push_back(middle + cv::Point2d(kRingScale * half.x * std::cos(a), kRingScale * half.y * std::sin(a)));
    controlDepth_.push_back(backDepth);
  }
  const double w = face_.cols, h = face_.rows;
  for (double u : {-kFarMargin, 0.0, 0.5, 1.0, 1.0 + kFarMargin}) {
    for (double v : {-kFarMargin, 0.0, 0.5, 1.0, 1.0 + kFarMargin}) {
      const bool inside = u > -kFarMargin && u < 1 + kFarMargin && v > -kFarMargin && v < 1 + kFarMargin;
      const bool nearFace = std::abs(u * w - middle.x) < kRingScale * half.x * 1.05 &&
                            std::abs(v * h - middle.y) < kRingScale * half.y * 1.05;
      if (inside && nearFace) continue;  // would cut through the ring
      controls_.push_back({u * w, v * h});
      controlDepth_.push_back(backDepth);
    }
  }
  const cv::Rect2f span(static_cast<float>(-kFarMargin * w - 1), static_cast<float>(-kFarMargin * h - 1),
                        static_cast<float>((1 + 2 * kFarMargin) * w + 2), static_cast<float>((1 + 2 * kFarMargin) * h + 2));
  cv::Subdiv2D subdivision(cv::Rect(cvFloor(span.x), cvFloor(span.y), cvCeil(span.width), cvCeil(span.height)));
  std::vector<int> vertexOf;  // Subdiv2D's vertex id -> control index
  for (size_t i = 0; i < controls_.size(); ++i) {
    const int id = subdivision.insert(cv::Point2f(static_cast<float>(controls_[i].x), static_cast<float>(controls_[i].y)));
    if (id >= static_cast<int>(vertexOf.size())) vertexOf.resize(id + 1, -1);
    vertexOf[id] = static_cast<int>(i);
  }
  std::vector<cv::Vec6f> triangles;
  subdivision.getTriangleList(triangles);
  for (const cv::Vec6f& t : triangles) {
    cv::Vec3i corners;
    bool known = true;
    for (int k = 0; k < 3; ++k) {
      int edge = 0, vertex = 0;
      const int location = subdivision.locate(cv::Point2f(t[2 * k], t[2 * k + 1]), edge, vertex);
      if (location != cv::Subdiv2D::PTLOC_VERTEX || vertex >= static_cast<int>(vertexOf.size()) ||
          vertexOf[vertex] < 0) {
        known = false;
        break;
      }
      corners[k] = vertexOf[vertex];
    }
    if (known) triangles_.push_back(corners);
  }

  for (int e = 0; e < 2; ++e) {
    Eye& eye = eyes_[e];
    std::vector<cv::Point2d> outline;
    for (int index : kOutlines[e]) {
      eye.outline.push_back(index);
      outline.push_back(controls_[index]);
    }
    const cv::Point2d iris = landmarkPixel(landmarks, kIrisCentres[e], face_);
    double rimPx = 0;
    for (int k = 1; k <= 4; ++k) rimPx += cv::norm(landmarkPixel(landmarks, kIrisCentres[e] + k, face_) - iris) / 4;
    eye.scleraColour = sampledColour(face_, outline, iris, 0, 0.75, 0.95);
    eye.irisColour = sampledColour(face_, outline, iris, 0.8 * rimPx, 0.2, 0.6);
    // The portrait looks into the lens: the iris centre lies one eyeball
    // radius from the eye's centre along the line to the camera.
    const cv::Vec3d surface = facePointToWorld(iris, depthOf(kIrisCentres[e]));
    eye.centre = surface + scene_.eyeballRadiusMm * normalised(surface);
  }
}

cv::Vec3d SyntheticUser::facePointToWorld(cv::Point2d p, double depthMm) const {
  return eyeMidpointWorld_ +
         cv::Vec3d((p.x - eyeMidpoint_.x) * mmPerFacePx_, (p.y - eyeMidpoint_.y) * mmPerFacePx_, depthMm);
}

cv::Vec3d SyntheticUser::posed(const cv::Vec3d& world, const HeadPose& pose) const {
  const double yaw = pose.yawDegrees * std::numbers::pi / 180, pitch = pose.pitchDegrees * std::numbers::pi / 180;
  const cv::Matx33d aboutY(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
  const cv::Matx33d aboutX(1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch));
  const cv::Vec3d pivot = eyeMidpointWorld_ + cv::Vec3d(0, 0, scene_.headPivotMm);
  const cv::Vec3d turned = aboutY * aboutX * (world - pivot) + pivot;
  return turned + cv::Vec3d(pose.shiftXMm, pose.shiftYMm, scene_.distanceMm * (pose.distanceScale - 1));
}

cv::Point2d SyntheticUser::project(const cv::Vec3d& p) const {
  return {scene_.focalPx * p[0] / p[2] + 0.5 * scene_.frameWidth,
          scene_.focalPx * p[1] / p[2] + 0.5 * scene_.frameHeight};
}

cv::Vec3d SyntheticUser::screenPointMm(double screenX, double screenY) const {
  // The user faces the camera, so the screen's right (as the user sees it)
  // lies towards the camera image's left.
  return {-(screenX / scene_.screenWidthPx - 0.5) * scene_.screenWidthMm,
          scene_.cameraAboveScreenMm + screenY * scene_.mmPerScreenPx(), 0};
}

double SyntheticUser::degreesFor(double errorPx) const {
  const cv::Vec3d centre = screenPointMm(0.5 * scene_.screenWidthPx, 0.5 * scene_.screenHeightPx);
  return std::atan2(errorPx * scene_.mmPerScreenPx(), cv::norm(centre - eyeMidpointWorld_)) * 180 / std::numbers::pi;
}

void SyntheticUser::render(double screenX, double screenY, const HeadPose& pose, cv::RNG& rng, cv::Mat& bgra) const {
  std::vector<cv::Point2d> seen(controls_.size());
  std::vector<double> seenDepth(controls_.size());
  for (size_t i = 0; i < controls_.size(); ++i) {
    const cv::Vec3d world = posed(facePointToWorld(controls_[i], controlDepth_[i]), pose);
    seen[i] = project(world);
    seenDepth[i] = world[2];
  }
  cv::Mat frame;
  warpFace(seen, seenDepth, frame);
  const cv::Vec3d target = screenPointMm(screenX, screenY);
  for (const Eye& eye : eyes_) drawEye(eye, seen, pose, target, frame);

  cv::Mat noise(frame.size(), CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, scene_.noiseSigma);
  cv::Mat noisy;
  cv::add(frame, noise, noisy, cv::noArray(), CV_8UC3);
  cv::cvtColor(noisy, bgra, cv::COLOR_BGR2BGRA);
}

void SyntheticUser::warpFace(const std::vector<cv::Point2d>& seen, const std::vector<double>& seenDepth,
                             cv::Mat& frame) const {
  // For every frame pixel, where in the face image it comes from: each
  // triangle's affine map, the nearest triangle winning where they overlap.
  cv::Mat mapX(scene_.frameHeight, scene_.frameWidth, CV_32F, cv::Scalar(-1e4f));
  cv::Mat mapY(scene_.frameHeight, scene_.frameWidth, CV_32F, cv::Scalar(-1e4f));
  cv::Mat depth(scene_.frameHeight, scene_.frameWidth, CV_64F, cv::Scalar(1e18));
  for (const cv::Vec3i& t : triangles_) {
    const cv::Point2d a = seen[t[0]], b = seen[t[1]], c = seen[t[2]];
    const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (std::abs(area) < 1e-9) continue;
    const int x0 = std::max(0, cvFloor(std::min({a.x, b.x, c.x}) - 0.5));
    const int x1 = std::min(scene_.frameWidth - 1, cvCeil(std::max({a.x, b.x, c.x}) - 0.5));
    const int y0 = std::max(0, cvFloor(std::min({a.y, b.y, c.y}) - 0.5));
    const int y1 = std::min(scene_.frameHeight - 1, cvCeil(std::max({a.y, b.y, c.y}) - 0.5));
    const cv::Point2d sa = controls_[t[0]], sb = controls_[t[1]], sc = controls_[t[2]];
    for (int y = y0; y <= y1; ++y) {
      // Barycentric weights are linear along the row: w = k * px + c. The
      // pixel centres inside all three half-planes form one span.
      const double py = y + 0.5;
      const double kb = (c.y - a.y) / area, cb = (-a.x * (c.y - a.y) - (py - a.y) * (c.x - a.x)) / area;
      const double kc = -(b.y - a.y) / area, cc = ((b.x - a.x) * (py - a.y) + (b.y - a.y) * a.x) / area;
      double from = x0 + 0.5, to = x1 + 0.5;
      auto limit = [&](double k, double c0) {
        constexpr double kEdge = 1e-9;
        if (std::abs(k) < kEdge) {
          if (c0 < -kEdge) to = from - 1;
        } else if (k > 0) {
          from = std::max(from, (-kEdge - c0) / k);
        } else {
          to = std::min(to, (-kEdge - c0) / k);
        }
      };
      limit(kb, cb);
      limit(kc, cc);
      limit(-kb - kc, 1 - cb - cc);
      if (to < from) continue;
      float* mx = mapX.ptr<float>(y);
      float* my = mapY.ptr<float>(y);
      double* d = depth.ptr<double>(y);
      for (int x = std::max(x0, cvCeil(from - 0.5)); x <= std::min(x1, cvFloor(to - 0.5)); ++x) {
        const double px = x + 0.5;
        const double wb = kb * px + cb, wc = kc * px + cc, wa = 1 - wb - wc;
        const double z = wa * seenDepth[t[0]] + wb * seenDepth[t[1]] + wc * seenDepth[t[2]];
        if (z >= d[x]) continue;
        d[x] = z;
        // Source pixel index: continuous coordinates less half a pixel.
        mx[x] = static_cast<float>(wa * sa.x + wb * sb.x + wc * sc.x - 0.5);
        my[x] = static_cast<float>(wa * sa.y + wb * sb.y + wc * sc.y - 0.5);
      }
    }
  }
  cv::remap(face_, frame, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}

void SyntheticUser::drawEye(const Eye& eye, const std::vector<cv::Point2d>& seen, const HeadPose& pose,
                            const cv::Vec3d& target, cv::Mat& frame) const {
  std::vector<cv::Point2d> outline;
  cv::Point2d middle(0, 0);
  for (int index : eye.outline) {
    outline.push_back(seen[index]);
    middle += outline.back() / static_cast<double>(eye.outline.size());
  }
  for (cv::Point2d& p : outline) p = middle + (p - middle) * kOutlineGrowth;

  // The iris: a disc across the line of sight, one eyeball radius from the
  // eye's centre.
  const cv::Vec3d centre = posed(eye.centre, pose);
  const cv::Vec3d sight = normalised(target - centre);
  const cv::Vec3d irisCentre = centre + scene_.eyeballRadiusMm * sight;

  // Lids that follow the eye up and down: each lid point moves by its lid's
  // share of the iris's movement from looking into the lens, tapering to
  // nothing at the corners (outline points 0 and kLidPoints).
  const std::vector<cv::Point2d> landmarkOutline = outline;
  if (scene_.lidFollow != 0) {
    const cv::Vec3d lensIris = centre + scene_.eyeballRadiusMm * normalised(-centre);
    const double down = project(irisCentre).y - project(lensIris).y;
    for (size_t i = 1; i < outline.size(); ++i) {
      if (i == kLidPoints) continue;
      const bool upper = i > kLidPoints;
      const double along = static_cast<double>(upper ? i - kLidPoints : i) / kLidPoints;
      const double share = upper ? scene_.lidFollow : scene_.lidFollow / 3;
      outline[i].y += share * down * std::sin(std::numbers::pi * along);
    }
  }
  const cv::Vec3d across = normalised(sight.cross(cv::Vec3d(0, 1, 0)));
  const cv::Vec3d up = sight.cross(across);
  auto disc = [&](double share) {
    std::vector<cv::Point2d> rim;
    for (int k = 0; k < kIrisRimPoints; ++k) {
      const double a = 2 * std::numbers::pi * k / kIrisRimPoints;
      rim.push_back(project(irisCentre + share * scene_.irisRadiusMm * (std::cos(a) * across + std::sin(a) * up)));
    }
    return rim;
  };

  std::vector<cv::Point2f> reach(outline.begin(), outline.end());
  reach.insert(reach.end(), landmarkOutline.begin(), landmarkOutline.end());
  const cv::Rect bounds = cv::boundingRect(reach);
  const cv::Rect patch =
      cv::Rect(bounds.x - 3, bounds.y - 3, bounds.width + 6, bounds.height + 6) & cv::Rect(0, 0, frame.cols, frame.rows);
  if (patch.empty()) return;
  const cv::Mat white = coverage(outline, patch.tl(), patch.size());
  if (scene_.lidFollow != 0) {
    // Where a lid came down over the face image's own eye, the lid's skin:
    // the colour just above the upper lid's middle.
    const cv::Point2d above = landmarkOutline[kLidPoints + kLidPoints / 2] - cv::Point2d(0, 3);
    const cv::Rect sample =
        cv::Rect(cvFloor(above.x) - 2, cvFloor(above.y) - 2, 5, 3) & cv::Rect(0, 0, frame.cols, frame.rows);
    const cv::Scalar skin = sample.empty() ? cv::Scalar(eye.scleraColour) : cv::mean(frame(sample));
    const cv::Mat covered = coverage(landmarkOutline, patch.tl(), patch.size()) - white;
    for (int y = 0; y < patch.height; ++y) {
      cv::Vec3b* row = frame.ptr<cv::Vec3b>(patch.y + y) + patch.x;
      for (int x = 0; x < patch.width; ++x) {
        const double lid = covered.at<float>(y, x);
        if (lid <= 0) continue;
        for (int c = 0; c < 3; ++c) {
          row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] + lid * (skin[c] - row[x][c]));
        }
      }
    }
  }
  const cv::Mat iris = coverage(disc(1.0), patch.tl(), patch.size());
  const cv::Mat inner = coverage(disc(kLimbusShare), patch.tl(), patch.size());
  const cv::Mat pupil = coverage(disc(kPupilShare), patch.tl(), patch.size());
  const cv::Vec3d limbusColour = eye.irisColour * 0.6;
  const cv::Vec3d pupilColour(18, 16, 16);

  for (int y = 0; y < patch.height; ++y) {
    cv::Vec3b* row = frame.ptr<cv::Vec3b>(patch.y + y) + patch.x;
    for (int x = 0; x < patch.width; ++x) {
      const double lid = white.at<float>(y, x);
      if (lid <= 0) continue;
      cv::Vec3d c(row[x][0], row[x][1], row[x][2]);
      c += lid * (eye.scleraColour - c);
      c += lid * iris.at<float>(y, x) * (limbusColour - c);
      c += lid * inner.at<float>(y, x) * (eye.irisColour - c);
      c += lid * pupil.at<float>(y, x) * (pupilColour - c);
      row[x] = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                         cv::saturate_cast<uint8_t>(c[2]));
    }
  }
}

}  // namespace orvant::synthetic
