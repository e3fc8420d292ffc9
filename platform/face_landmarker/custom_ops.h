// Kernels for the three custom operators of the 478-point landmark network
// (domain "mediapipe"): the network crops its own eye and lip regions out of
// an inner feature map and maps the refined points back.
//
//   Landmarks2TransformMatrix  landmarks [1, N, 3] -> 4x4 matrix [1, 4, 4] that
//                              maps the pixels of an output_width x
//                              output_height crop onto the feature map: the
//                              box around landmarks `subset_idxs`, turned so
//                              that left_rotation_idx -> right_rotation_idx
//                              lies at target_rotation_radians, scaled by
//                              scale_x and scale_y.
//   TransformTensorBilinear    feature map [1, H, W, C] and matrix -> crop
//                              [1, output_height, output_width, C], bilinear,
//                              zero outside the map.
//   TransformLandmarks         landmarks [1, N, 2 or 3] and matrix -> the same
//                              points with x and y mapped by the matrix.
//
// Malformed inputs (index out of range, wrong shapes) fail the session run
// with a status naming the operator; they never read out of bounds.
//
// Thread: the domain is built once and shared; the kernels keep no state
// between runs beyond their attributes.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace orvant::face_landmarker {

inline constexpr const char* kCustomOpDomain = "mediapipe";

// The process-wide domain holding the three operators; add it to every
// session's options. Never destroyed (sessions may outlive static objects).
Ort::CustomOpDomain& landmarkCustomOpDomain();

}  // namespace orvant::face_landmarker
