#pragma once
// A camera read through Linux's own capture interface (V4L2), the capture module's frame
// source on Linux: OpenCV's capture would bring ffmpeg, GStreamer and their like into the
// station for two formats it can decode itself. MJPEG frames are decoded with
// libjpeg-turbo, YUYV converted with OpenCV; either becomes a BGR image. Used by one
// thread at a time (FrameSource).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "scanner/frame_source.h"
#include "scanner/v4l2_device.h"

namespace scanner {

struct V4l2SourceOptions {
    // Longest wait of read() for a frame.
    int read_timeout_ms = config::CAMERA_READ_TIMEOUT_MS;
    // Buffers asked of the driver; it may give fewer or more.
    unsigned buffers = config::CAMERA_BUFFERS;
};

// The device node of camera `index`: /dev/videoN.
std::string v4l2_device_path(int index);

class V4l2Source final : public FrameSource {
public:
    // Opens the node at `path`; the source reports itself closed unless the node is a
    // video capture device that streams (a UVC camera's metadata node is not).
    V4l2Source(const std::string& path, std::shared_ptr<V4l2Device> device,
               V4l2SourceOptions options = {});
    ~V4l2Source() override;
    V4l2Source(const V4l2Source&) = delete;
    V4l2Source& operator=(const V4l2Source&) = delete;

    bool is_opened() const override;
    // CAP_PROP_FOURCC (MJPG or YUYV, if the camera offers it), CAP_PROP_FRAME_WIDTH and
    // _HEIGHT (the driver may give back another size: frames come in the size it gives)
    // and CAP_PROP_BUFFERSIZE 1 (read() always hands out the newest frame). They take
    // effect at the next read. Without a format asked for, MJPEG when the camera has it,
    // otherwise YUYV.
    bool set(int property, double value) override;
    // Waits up to the read time-out for a frame; of the frames the camera made since the
    // last read, the newest. False when none came in time, when the newest could not be
    // decoded, and when the camera is gone (unplugged: is_opened() is then false too).
    bool read(cv::Mat& frame) override;
    // Stops streaming and closes the node; safe to call again.
    void release() override;

    // The format streaming runs in, as the driver gave it back (0 and an empty size
    // before the first read).
    std::uint32_t pixel_format() const { return _format; }
    cv::Size frame_size() const { return {_width, _height}; }

private:
    struct Buffer {
        void* start = nullptr;
        std::size_t length = 0;
    };

    int _ioctl(unsigned long request, void* arg);
    bool _offers(std::uint32_t format) const;
    bool _start();
    void _stop_streaming();
    bool _requeue(unsigned index);
    bool _convert(unsigned index, std::size_t used, cv::Mat& frame);

    std::shared_ptr<V4l2Device> _device;
    V4l2SourceOptions _options;
    int _fd = -1;
    std::vector<std::uint32_t> _offered;
    std::uint32_t _asked_format = 0;
    int _asked_width = 0;
    int _asked_height = 0;
    bool _streaming = false;
    std::vector<Buffer> _buffers;
    std::uint32_t _format = 0;
    int _width = 0;
    int _height = 0;
    std::size_t _bytes_per_line = 0;
};

}  // namespace scanner
