// The interface through which the raw gaze server drives a live gaze stream.
//
// The server starts the camera once it listens, begins a stream when a client
// sends "start_streaming", asks for one event after another while the client
// streams, ends the stream when it stops, and shuts the provider down when its
// accept loop fails. Events are JSON objects that the server writes as lines
// unchanged. Every operation that can fail throws; the server turns the
// exception's text (`what()`) into a "runtime_error" status.
//
// Thread: every call comes from brevix's main thread, one at a time.
#ifndef ORVANT_ENGINE_APP_STREAMING_GAZE_PROVIDER_H_
#define ORVANT_ENGINE_APP_STREAMING_GAZE_PROVIDER_H_

#include <nlohmann/json.hpp>

namespace orvant {

class StreamingGazeProvider {
 public:
  virtual ~StreamingGazeProvider() = default;

  // Starts the camera; used once, right after the service listens.
  virtual void startCamera() = 0;
  // Prepares a fresh stream: the frame the camera holds now is never processed.
  virtual void beginStreaming() = 0;
  // One "gaze", "no_face" or "camera_wait" event; blocks for about 0.5 s at most
  // while waiting for a camera frame.
  virtual nlohmann::json nextEvent() = 0;
  // Forgets the stream's state; the camera keeps running.
  virtual void endStreaming() = 0;
  // Stops the camera and forgets the stream's state.
  virtual void shutdown() = 0;
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_STREAMING_GAZE_PROVIDER_H_
