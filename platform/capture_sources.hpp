// Frame sources of a real run: the network camera's stream, a local camera and
// a recorded video.
#pragma once

#include "platform/platform.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace platform {

// The two live sources hand out the newest frame (see latest_frame_source.hpp):
// a read returns a frame that arrived after the previous read's, and a camera
// that sends nothing for the read time-out counts as lost.

// http://<cameraHost>/mjpg/video.mjpg through OpenCV's FFMPEG capture, with
// time-outs so that a dead or silent camera fails in seconds. Null when the
// stream does not open.
std::unique_ptr<FrameSource> openStreamSource(const std::string& url, int openTimeoutMs,
                                              int readTimeoutMs);

// Local camera `index`, lost after `readTimeoutMs` without a frame. Null when
// it does not open.
std::unique_ptr<FrameSource> openCameraSource(int index, int readTimeoutMs);

// A video file played at its own frame rate: every frame in order, none
// delivered before the open time plus its position in the video. It reads one
// frame ahead, and sets *ended when the frame it delivers is the last one, so
// that the run sees the end at its next key wait. Null when the file does not
// open or holds no frame.
std::unique_ptr<FrameSource> openVideoFileSource(const std::string& path,
                                                 std::shared_ptr<std::atomic<bool>> ended);

}  // namespace platform
