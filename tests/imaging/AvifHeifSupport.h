// Shared by the AVIF and HEIF tests: test pictures written as PNG for the
// peer encoders, peer decodes read back through our PNG reader, and exact
// or PSNR comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace AvifHeif {

using namespace Imaging;

// A smooth photo-like picture with texture (so that lossy coding has work to
// do), in Format; with alpha, a soft ramp with a transparent corner.
inline TImageData Picture(int32_t Width, int32_t Height, TImageFormat Format, uint32_t Seed = 1) {
  TestSupport::InitCore();
  TImageData img;
  EXPECT_TRUE(CreateImage(Width, Height, fmtA16R16G16B16, img));
  auto* p = static_cast<uint16_t*>(img.Bits);
  uint32_t noise = Seed * 2654435761u;
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x, p += 4) {
      noise = noise * 1664525u + 1013904223u;
      const double n = double(noise >> 20) / 4096.0 * 2000.0;
      p[0] = uint16_t(std::clamp(32768 + 30000 * std::sin(x * 0.07 + y * 0.03) + n, 0.0, 65535.0));
      p[1] = uint16_t(std::clamp(65535.0 * x / std::max(Width - 1, 1) * 0.9 + n, 0.0, 65535.0));
      p[2] = uint16_t(std::clamp(65535.0 * y / std::max(Height - 1, 1) * 0.8 + 5000 + n, 0.0, 65535.0));
      p[3] = uint16_t(x + y < 4 ? 0 : std::min(65535, 20000 + (x * 45535) / std::max(Width, 1)));
    }
  EXPECT_TRUE(ChangeImageFormat(img, Format));
  return img;
}

inline void SavePng(const TImageData& Img, const std::string& File) {
  ASSERT_TRUE(WriteImageFile(File, Img)) << File;
}

inline TImageData LoadFile(const std::string& File) {
  TImageData img;
  EXPECT_TRUE(ReadImageFile(File, img)) << File;
  return img;
}

// Ours converted into the peer's format first (an exact step: more channels
// or the same depth), then compared byte for byte; returns the largest
// difference of a channel.
inline int MaxDifference(const TImageData& Ours, const TImageData& Peer) {
  EXPECT_EQ(Ours.Width, Peer.Width);
  EXPECT_EQ(Ours.Height, Peer.Height);
  if (Ours.Width != Peer.Width || Ours.Height != Peer.Height) return 65535;
  TImageData a;
  EXPECT_TRUE(DuplicateImage(Ours, a));
  EXPECT_TRUE(ChangeImageFormat(a, Peer.Format));
  TImageFormatInfo info;
  QueryFormatInfo(Peer.Format, info);
  const bool wide = info.BytesPerPixel / std::max(info.ChannelCount, 1) == 2;
  int worst = 0;
  const size_t count = size_t(Peer.Size) / (wide ? 2 : 1);
  for (size_t i = 0; i < count; ++i) {
    int x = wide ? static_cast<const uint16_t*>(a.Bits)[i] : static_cast<const uint8_t*>(a.Bits)[i];
    int y = wide ? static_cast<const uint16_t*>(Peer.Bits)[i] : static_cast<const uint8_t*>(Peer.Bits)[i];
    worst = std::max(worst, std::abs(x - y));
  }
  ReleaseImage(a);
  return worst;
}

// PSNR of the colour channels of two images as 8-bit B, G, R.
inline double Psnr(const TImageData& A, const TImageData& B) {
  TImageData a, b;
  EXPECT_TRUE(DuplicateImage(A, a));
  EXPECT_TRUE(DuplicateImage(B, b));
  EXPECT_TRUE(ChangeImageFormat(a, fmtR8G8B8));
  EXPECT_TRUE(ChangeImageFormat(b, fmtR8G8B8));
  double sum = 0;
  for (int32_t i = 0; i < a.Size; ++i) {
    double d = double(static_cast<uint8_t*>(a.Bits)[i]) - static_cast<uint8_t*>(b.Bits)[i];
    sum += d * d;
  }
  const double mse = sum / std::max(a.Size, 1);
  ReleaseImage(a);
  ReleaseImage(b);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline std::string LoadError(TImageFileFormat* Handler, const std::vector<uint8_t>& Bytes, bool* Loaded = nullptr) {
  TDynImageDataArray images;
  std::string message;
  bool ok = false;
  try {
    ok = Handler->LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), images);
  } catch (const EImagingError& e) {
    message = e.what();
  }
  if (Loaded) *Loaded = ok;
  ReleaseImageArray(images);
  return message;
}

// Overwrites the width and height of every ispe box (the size the container
// declares).
inline void SetDeclaredSize(std::vector<uint8_t>& Bytes, uint32_t Width, uint32_t Height) {
  for (size_t i = 4; i + 16 <= Bytes.size(); ++i)
    if (std::memcmp(&Bytes[i], "ispe", 4) == 0)
      for (int k = 0; k < 4; ++k) {
        Bytes[i + 8 + k] = uint8_t(Width >> (24 - 8 * k));
        Bytes[i + 12 + k] = uint8_t(Height >> (24 - 8 * k));
      }
}

// Runs Action with this thread's cancel flag raised after DelayMs; returns
// the milliseconds from the raise to the end of Action, and its message.
template <typename TAction>
double CancelLatency(int DelayMs, TAction Action, std::string& Message) {
  std::atomic<bool> flag{false};
  SetCancelFlag(&flag);
  std::chrono::steady_clock::time_point raised{};
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
    raised = std::chrono::steady_clock::now();
    flag = true;
  });
  try {
    Action();
  } catch (const EImagingError& e) {
    Message = e.what();
  }
  const auto end = std::chrono::steady_clock::now();
  raiser.join();
  SetCancelFlag(nullptr);
  return std::chrono::duration<double, std::milli>(end - raised).count();
}

}  // namespace AvifHeif
