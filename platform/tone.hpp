// Sine tones on the default ALSA device.
#pragma once

#include <memory>

namespace platform {

// Plays S16_LE mono 48 kHz sine tones on ALSA's "default" device. The device
// is opened at the first tone; where it cannot be opened (no sound card), every
// tone is a silent wait of the same length.
class TonePlayer {
 public:
  TonePlayer();
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Blocks for durationMs whether or not a device plays it.
  void play(int frequencyHz, int durationMs);
  // False once opening the device failed.
  bool hasDevice() const;

 private:
  struct Device;
  std::unique_ptr<Device> device_;
  bool triedOpen_ = false;
};

}  // namespace platform
