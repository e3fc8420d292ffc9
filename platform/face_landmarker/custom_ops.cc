/*
 * Implements three ONNX Runtime custom operators for the face landmarker and gathers them in one
 * operator domain. Landmarks2TransformMatrix turns landmark points into a 4x4 matrix that maps
 * crop pixel coordinates onto a rotated box around chosen points. TransformTensorBilinear uses
 * such a matrix to resample a [1, H, W, C] float map into the crop. TransformLandmarks applies a
 * matrix's x and y rows to points. Kernels read their attributes when created and check input
 * shapes on every run. Each failure becomes an error status through guarded rather than an
 * exception reaching the runtime.
 */
#include "platform/face_landmarker/custom_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvant::face_landmarker {
namespace {

using Matrix4 = std::array<float, 16>;  // row-major

// Plain row-major product r = a·b. Points are column vectors [x, y, z, 1], so b acts on a point
// before a.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  }
  return r;
}

// The translation sits in the last column, matching the column-vector convention that
// TransformLandmarks uses through m[3] and m[7].
Matrix4 translation(float x, float y) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 0, 0, 0, 0, 1}; }
Matrix4 rotation(float radians) {
  const float c = std::cos(radians), s = std::sin(radians);
  return {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}
Matrix4 scaling(float x, float y) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The landmark input [1, N, 2 or 3]: the number of points and values per point.
struct LandmarkShape {
  int64_t count;
  int64_t dims;
};
LandmarkShape landmarkShape(const Ort::ConstValue& input, const char* op) {
  const auto shape = input.GetTensorTypeAndShapeInfo().GetShape();
  // Rejects a batch other than 1 and points with fewer than two values. N may be 0:
  // TransformLandmarks then yields an empty output, while the matrix kernel fails its index check.
  if (shape.size() != 3 || shape[0] != 1 || shape[2] < 2) {
    throw std::runtime_error(std::string(op) + ": landmarks must be [1, N, 2 or 3]");
  }
  return {shape[1], shape[2]};
}

// Reads the 4x4 matrix input; only its x and y rows matter here.
const float* matrixInput(Ort::KernelContext& ctx, size_t index, const char* op) {
  auto value = ctx.GetInput(index);
  // Only the element count is checked. Any tensor of at least 16 floats is read as a row-major
  // 4x4, and only elements 0, 1, 3, 4, 5 and 7 are used.
  if (value.GetTensorTypeAndShapeInfo().GetElementCount() < 16) {
    throw std::runtime_error(std::string(op) + ": the transform matrix needs 16 values");
  }
  return value.GetTensorData<float>();
}

// Runs `body`, turning any exception into a failed status for the session.
template <class F>
OrtStatusPtr guarded(const char* op, F&& body) noexcept {
  // The function is noexcept, and each entry point returns through it. The result is nullptr on
  // success, or a status whose ownership release() hands to the runtime.
  try {
    body();
    return nullptr;
  } catch (const std::exception& e) {
    return Ort::Status(e.what(), ORT_RUNTIME_EXCEPTION).release();
  } catch (...) {
    return Ort::Status((std::string(op) + ": unknown failure").c_str(), ORT_RUNTIME_EXCEPTION).release();
  }
}

struct LandmarksToMatrixKernel {
  static constexpr const char* kName = "Landmarks2TransformMatrix";
  int64_t leftIndex = 0, rightIndex = 0, outHeight = 0, outWidth = 0;
  float scaleX = 1, scaleY = 1, targetRotation = 0;
  std::vector<int64_t> subset;

  explicit LandmarksToMatrixKernel(const OrtKernelInfo* info) {
    Ort::ConstKernelInfo ki(info);
    leftIndex = ki.GetAttribute<int64_t>("left_rotation_idx");
    rightIndex = ki.GetAttribute<int64_t>("right_rotation_idx");
    outHeight = ki.GetAttribute<int64_t>("output_height");
    outWidth = ki.GetAttribute<int64_t>("output_width");
    scaleX = ki.GetAttribute<float>("scale_x");
    scaleY = ki.GetAttribute<float>("scale_y");
    targetRotation = ki.GetAttribute<float>("target_rotation_radians");
    subset = ki.GetAttributes<int64_t>("subset_idxs");
    // Index ranges cannot be checked here, because the number of points is only known per run.
    if (subset.empty() || outHeight < 1 || outWidth < 1) {
      throw std::runtime_error(std::string(kName) + ": empty subset or output size");
    }
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return guarded(kName, [&] { compute(context); });
  }

  void compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    auto input = ctx.GetInput(0);
    const auto [count, dims] = landmarkShape(input, kName);
    auto inRange = [count](int64_t i) { return i >= 0 && i < count; };
    // Checked against this run's N before any point is read, so a model with fewer points yields a
    // failed status instead of reading past the tensor.
    if (!inRange(leftIndex) || !inRange(rightIndex) || !std::all_of(subset.begin(), subset.end(), inRange)) {
      throw std::runtime_error(std::string(kName) + ": landmark index out of range");
    }
    const float* points = input.GetTensorData<float>();
    // Points are read with stride dims, so a z value, when present, is ignored.
    auto x = [&](int64_t i) { return points[i * dims]; };
    auto y = [&](int64_t i) { return points[i * dims + 1]; };

    // Turn the points so that the rotation pair lies at the target angle, and
    // take the upright box around the subset in that frame.
    const float angle =
        targetRotation - std::atan2(y(rightIndex) - y(leftIndex), x(rightIndex) - x(leftIndex));
    // Example: with left at (0,0), right at (1,1) and a target of 0, atan2 gives π/4. The angle is
    // then -π/4, which turns the pair level.
    const float c = std::cos(angle), s = std::sin(angle);
    float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (int64_t i : subset) {
      const float rx = c * x(i) - s * y(i), ry = s * x(i) + c * y(i);
      minX = std::min(minX, rx);
      maxX = std::max(maxX, rx);
      minY = std::min(minY, ry);
      maxY = std::max(maxY, ry);
    }
    // The box centre is found in the turned frame, where the box is upright.
    const float boxCx = (minX + maxX) / 2, boxCy = (minY + maxY) / 2;
    // The box centre back in the map's own frame.
    const float ci = std::cos(-angle), si = std::sin(-angle);
    const float centreX = ci * boxCx - si * boxCy, centreY = si * boxCx + ci * boxCy;

    // For a crop point p the matrix gives centre + R(-angle)·S·(p - (w/2, h/2)), so the crop's
    // middle lands on the box centre.
    const float w = static_cast<float>(outWidth), h = static_cast<float>(outHeight);
    Matrix4 m = translation(centreX, centreY);
    m = multiply(m, rotation(-angle));
    // Example: a box 100 wide with scaleX 1.5 and outWidth 192 gives 150/192 ≈ 0.78 map units per
    // crop pixel. Coinciding subset points give a zero scale, mapping every crop pixel to the
    // centre.
    m = multiply(m, scaling(scaleX * (maxX - minX) / w, scaleY * (maxY - minY) / h));
    m = multiply(m, translation(-w / 2, -h / 2));

    auto output = ctx.GetOutput(0, std::vector<int64_t>{1, 4, 4});
    std::copy(m.begin(), m.end(), output.GetTensorMutableData<float>());
  }
};

struct TransformTensorKernel {
  static constexpr const char* kName = "TransformTensorBilinear";
  int64_t outHeight = 0, outWidth = 0;

  explicit TransformTensorKernel(const OrtKernelInfo* info) {
    Ort::ConstKernelInfo ki(info);
    outHeight = ki.GetAttribute<int64_t>("output_height");
    outWidth = ki.GetAttribute<int64_t>("output_width");
    if (outHeight < 1 || outWidth < 1) throw std::runtime_error(std::string(kName) + ": empty output size");
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return guarded(kName, [&] { compute(context); });
  }

  void compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    auto input = ctx.GetInput(0);
    const auto shape = input.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 4 || shape[0] != 1 || shape[1] < 1 || shape[2] < 1 || shape[3] < 1) {
      throw std::runtime_error(std::string(kName) + ": the feature map must be [1, H, W, C]");
    }
    const int64_t H = shape[1], W = shape[2], C = shape[3];
    const float* map = input.GetTensorData<float>();
    const float* m = matrixInput(ctx, 1, kName);
    // The output keeps the input's channel count C and takes its height and width from the
    // attributes.
    auto output = ctx.GetOutput(0, std::vector<int64_t>{1, outHeight, outWidth, C});
    float* out = output.GetTensorMutableData<float>();

    // Sample at pixel centres: the matrix maps crop coordinates whose pixel k
    // spans k..k+1 onto map coordinates of the same convention.
    const float ax = m[0], bx = m[1], tx = m[3] + 0.5f * (m[0] + m[1]) - 0.5f;
    // Crop pixel k has its centre at k+0.5, and map pixel index = coordinate - 0.5. Folding both
    // into the offset gives sx = ax·k + bx·r + tx. With the identity matrix tx is 0, so crop pixel
    // k reads map pixel k exactly.
    const float ay = m[4], by = m[5], ty = m[7] + 0.5f * (m[4] + m[5]) - 0.5f;
    auto at = [&](int64_t row, int64_t col, int64_t ch) -> float {
      // Reads outside the map return 0. After the range test below, that only happens on the far
      // edge, for example sx = W-1, where the weight fx is 0.
      return (row < 0 || col < 0 || row >= H || col >= W) ? 0.f : map[(row * W + col) * C + ch];
    };
    for (int64_t r = 0; r < outHeight; ++r) {
      for (int64_t k = 0; k < outWidth; ++k) {
        const float sx = ax * k + bx * r + tx, sy = ay * k + by * r + ty;
        float* dst = out + (r * outWidth + k) * C;
        // Samples outside the span of pixel centres are zero-filled. The negated test also sends
        // NaN coordinates here.
        if (!(sx >= 0 && sy >= 0 && sx <= W - 1 && sy <= H - 1)) {
          std::fill(dst, dst + C, 0.f);
          continue;
        }
        const int64_t x0 = static_cast<int64_t>(std::floor(sx)), y0 = static_cast<int64_t>(std::floor(sy));
        // Example: sx = 2.25 gives x0 = 2 and fx = 0.25, so columns 2 and 3 are weighted 0.75 and
        // 0.25.
        const float fx = sx - x0, fy = sy - y0;
        for (int64_t ch = 0; ch < C; ++ch) {
          const float top = (1 - fx) * at(y0, x0, ch) + fx * at(y0, x0 + 1, ch);
          const float bottom = (1 - fx) * at(y0 + 1, x0, ch) + fx * at(y0 + 1, x0 + 1, ch);
          dst[ch] = (1 - fy) * top + fy * bottom;
        }
      }
    }
  }
};

struct TransformLandmarksKernel {
  static constexpr const char* kName = "TransformLandmarks";

  explicit TransformLandmarksKernel(const OrtKernelInfo*) {}

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return guarded(kName, [&] { compute(context); });
  }

  void compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    auto input = ctx.GetInput(0);
    const auto [count, dims] = landmarkShape(input, kName);
    const float* in = input.GetTensorData<float>();
    const float* m = matrixInput(ctx, 1, kName);
    // The output has the input's shape, [1, N, dims].
    auto output = ctx.GetOutput(0, {1, count, dims});
    float* out = output.GetTensorMutableData<float>();
    for (int64_t i = 0; i < count; ++i) {
      const float x = in[i * dims], y = in[i * dims + 1];
      out[i * dims] = m[0] * x + m[1] * y + m[3];
      out[i * dims + 1] = m[4] * x + m[5] * y + m[7];
      // z and any further values are copied unchanged, and the matrix's z row and column are not
      // used.
      for (int64_t d = 2; d < dims; ++d) out[i * dims + d] = in[i * dims + d];
    }
  }
};

// One operator type for each kernel; the shapes are checked by the kernels.
template <class Kernel, size_t kInputs>
struct Op : Ort::CustomOpBase<Op<Kernel, kInputs>, Kernel, /*WithStatus=*/true> {
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
    // A constructor exception, such as a missing attribute or an empty size, becomes a failed
    // status when the runtime creates the kernel.
    return guarded(Kernel::kName, [&] { *kernel = new Kernel(info); });
  }
  const char* GetName() const { return Kernel::kName; }
  // Matrix kernel: the landmarks alone. The other two kernels: the map or the points first, then
  // the matrix.
  size_t GetInputTypeCount() const { return kInputs; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

// domain.Add takes the operators by address, so they are members of the same object as the domain
// that refers to them.
struct Domain {
  Op<LandmarksToMatrixKernel, 1> landmarksToMatrix;
  Op<TransformTensorKernel, 2> transformTensor;
  Op<TransformLandmarksKernel, 2> transformLandmarks;
  Ort::CustomOpDomain domain{kCustomOpDomain};

  Domain() {
    domain.Add(&landmarksToMatrix);
    domain.Add(&transformTensor);
    domain.Add(&transformLandmarks);
  }
};

}  // namespace

Ort::CustomOpDomain& landmarkCustomOpDomain() {
  // Deliberately never destroyed: sessions reference the operators until
  // they close, which may be after static destruction began.
  static Domain* domain = new Domain();
  return domain->domain;
}

}  // namespace orvant::face_landmarker
