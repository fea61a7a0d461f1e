#include "platform/tone.hpp"

#include <alsa/asoundlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr unsigned kSampleRate = 48000;
constexpr unsigned kLatencyUs = 20000;
constexpr double kAmplitude = 0.3 * 32767.0;

// alsa-lib reports a missing card on stderr in several lines; a missing sound
// device is normal here and handled by the silent wait.
extern "C" void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

struct TonePlayer::Device {
  snd_pcm_t* pcm = nullptr;
  ~Device() {
    if (pcm) snd_pcm_close(pcm);
  }
};

TonePlayer::TonePlayer() = default;

TonePlayer::~TonePlayer() {
  device_.reset();
  // alsa-lib keeps the parsed configuration for the life of the process.
  if (triedOpen_) snd_config_update_free_global();
}

bool TonePlayer::hasDevice() const {
  return device_ != nullptr;
}

void TonePlayer::play(int frequencyHz, int durationMs) {
  if (durationMs <= 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);

  if (!triedOpen_) {
    triedOpen_ = true;
    snd_lib_error_set_handler(quietAlsaErrors);
    auto device = std::make_unique<Device>();
    if (snd_pcm_open(&device->pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) == 0 &&
        snd_pcm_set_params(device->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           kSampleRate, 1, kLatencyUs) == 0) {
      device_ = std::move(device);
    }
    snd_lib_error_set_handler(nullptr);
  }

  if (device_ && frequencyHz > 0) {
    const std::size_t count = static_cast<std::size_t>(kSampleRate) * durationMs / 1000;
    std::vector<std::int16_t> samples(count);
    const double step = 2.0 * M_PI * frequencyHz / kSampleRate;
    for (std::size_t i = 0; i < count; ++i)
      samples[i] = static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(step * i)));
    std::size_t written = 0;
    while (written < count) {
      const snd_pcm_sframes_t n =
          snd_pcm_writei(device_->pcm, samples.data() + written, count - written);
      if (n < 0) {
        if (snd_pcm_recover(device_->pcm, static_cast<int>(n), 1) < 0) break;
        continue;
      }
      written += static_cast<std::size_t>(n);
    }
    snd_pcm_drain(device_->pcm);
    snd_pcm_prepare(device_->pcm);
  }
  // Writes and even drain return early on some devices; the tone's length is
  // the caller's timing, so sleep out what is left of it.
  std::this_thread::sleep_until(end);
}

}  // namespace platform
