#include "scanner/v4l2_source.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <opencv2/imgproc.hpp>
// The capture property numbers only: nothing of OpenCV's capture library is linked.
#include <opencv2/videoio.hpp>

#include "scanner/mjpeg.h"

namespace scanner {

namespace {

constexpr std::uint32_t MJPEG = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV;
// A side no camera reaches; a bigger one is a driver's or a caller's mistake.
constexpr int LARGEST_SIDE = 16384;

static_assert(MJPEG == static_cast<std::uint32_t>(fourcc('M', 'J', 'P', 'G')));
static_assert(YUYV == static_cast<std::uint32_t>(fourcc('Y', 'U', 'Y', 'V')));

bool decodable(std::uint32_t format) { return format == MJPEG || format == YUYV; }

v4l2_buffer mmap_buffer(unsigned index = 0) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return buffer;
}

v4l2_requestbuffers buffer_request(unsigned count) {
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    return request;
}

}  // namespace

std::string v4l2_device_path(int index) { return "/dev/video" + std::to_string(index); }

V4l2Source::V4l2Source(const std::string& path, std::shared_ptr<V4l2Device> device,
                       V4l2SourceOptions options)
    : _device(std::move(device)), _options(options) {
    // Non-blocking: read() waits in poll, with its own time-out, and then takes every
    // buffer that is ready without waiting for the next.
    do {
        _fd = _device->open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } while (_fd < 0 && errno == EINTR);
    if (_fd < 0) return;
    v4l2_capability caps{};
    if (_ioctl(VIDIOC_QUERYCAP, &caps) < 0) {
        release();
        return;
    }
    // The node's own capabilities, not the whole device's: a UVC camera's metadata node
    // belongs to a device that captures video, but streams no images itself.
    const std::uint32_t own =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if ((own & V4L2_CAP_VIDEO_CAPTURE) == 0 || (own & V4L2_CAP_STREAMING) == 0) {
        release();
        return;
    }
    for (std::uint32_t i = 0;; ++i) {
        v4l2_fmtdesc description{};
        description.index = i;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (_ioctl(VIDIOC_ENUM_FMT, &description) < 0) break;
        _offered.push_back(description.pixelformat);
    }
    if (!_offers(MJPEG) && !_offers(YUYV)) release();
}

V4l2Source::~V4l2Source() { release(); }

bool V4l2Source::is_opened() const { return _fd >= 0; }

bool V4l2Source::set(int property, double value) {
    if (_fd < 0) return false;
    switch (property) {
        case cv::CAP_PROP_FOURCC: {
            const auto format = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
            if (!decodable(format) || !_offers(format)) return false;
            _asked_format = format;
            break;
        }
        case cv::CAP_PROP_FRAME_WIDTH:
        case cv::CAP_PROP_FRAME_HEIGHT: {
            if (!(value >= 1.0 && value <= LARGEST_SIDE)) return false;
            (property == cv::CAP_PROP_FRAME_WIDTH ? _asked_width : _asked_height) =
                static_cast<int>(value);
            break;
        }
        case cv::CAP_PROP_BUFFERSIZE:
            // read() hands out the newest frame and drops the older ones: one buffered
            // frame is what it always does, and it can do nothing else.
            return value == 1.0;
        default:
            return false;
    }
    // The format is negotiated again when the next read starts streaming.
    _stop_streaming();
    return true;
}

bool V4l2Source::read(cv::Mat& frame) {
    if (_fd < 0) return false;
    if (!_streaming && !_start()) {
        release();
        frame.release();
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(_options.read_timeout_ms);
    int newest = -1;
    std::size_t newest_used = 0;
    while (newest < 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{_fd, POLLIN, 0};
        const int ready =
            _device->poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            release();
            frame.release();
            return false;
        }
        if (ready == 0) {
            frame.release();
            return false;
        }
        // Every buffer the driver has filled, the newest kept, the others given back
        // at once: the scanner looks at the newest image only.
        bool broken = false;
        for (;;) {
            v4l2_buffer buffer = mmap_buffer();
            if (_ioctl(VIDIOC_DQBUF, &buffer) < 0) {
                // EAGAIN: none left. Anything else, ENODEV or EIO above all (the camera
                // was unplugged), ends the stream.
                broken = errno != EAGAIN;
                break;
            }
            if (buffer.index >= _buffers.size()) {
                broken = true;
                break;
            }
            const bool usable = buffer.bytesused > 0 && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0;
            if (!usable) {
                if (_requeue(buffer.index)) continue;
                broken = true;
                break;
            }
            if (newest >= 0 && !_requeue(static_cast<unsigned>(newest))) {
                broken = true;
                break;
            }
            newest = static_cast<int>(buffer.index);
            newest_used = std::min<std::size_t>(buffer.bytesused, _buffers[buffer.index].length);
        }
        // An error without a buffer to take: the stream has ended.
        if (!broken && newest < 0 && (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            broken = true;
        if (broken) {
            release();
            frame.release();
            return false;
        }
    }
    const auto index = static_cast<unsigned>(newest);
    const bool converted = _convert(index, newest_used, frame);
    if (!_requeue(index)) {
        release();
        frame.release();
        return false;
    }
    if (!converted) frame.release();
    return converted;
}

void V4l2Source::release() {
    if (_fd < 0) return;
    _stop_streaming();
    // Not retried on EINTR: Linux frees the descriptor whatever close() returns.
    _device->close(_fd);
    _fd = -1;
}

int V4l2Source::_ioctl(unsigned long request, void* arg) {
    int result = 0;
    do {
        result = _device->ioctl(_fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool V4l2Source::_offers(std::uint32_t format) const {
    return std::find(_offered.begin(), _offered.end(), format) != _offered.end();
}

bool V4l2Source::_start() {
    std::uint32_t format = _asked_format;
    if (format == 0) format = _offers(MJPEG) ? MJPEG : YUYV;
    v4l2_format asked{};
    asked.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The driver's current format, for the size when none was asked for.
    if (_ioctl(VIDIOC_G_FMT, &asked) < 0) return false;
    v4l2_pix_format& pix = asked.fmt.pix;
    pix.pixelformat = format;
    if (_asked_width > 0) pix.width = static_cast<std::uint32_t>(_asked_width);
    if (_asked_height > 0) pix.height = static_cast<std::uint32_t>(_asked_height);
    pix.field = V4L2_FIELD_ANY;
    pix.bytesperline = 0;
    pix.sizeimage = 0;
    if (_ioctl(VIDIOC_S_FMT, &asked) < 0) return false;
    // What the driver gave back holds, whatever was asked: a camera without 1280 x 720
    // answers with a size it has, and a driver may substitute a format.
    if (!decodable(pix.pixelformat) || pix.width == 0 || pix.height == 0 ||
        pix.width > LARGEST_SIDE || pix.height > LARGEST_SIDE)
        return false;
    _format = pix.pixelformat;
    _width = static_cast<int>(pix.width);
    _height = static_cast<int>(pix.height);
    _bytes_per_line = std::max<std::size_t>(pix.bytesperline, std::size_t{2} * pix.width);

    v4l2_requestbuffers request = buffer_request(_options.buffers);
    if (_ioctl(VIDIOC_REQBUFS, &request) < 0) return false;
    _buffers.assign(request.count, Buffer{});
    if (_buffers.empty()) return false;
    for (unsigned i = 0; i < _buffers.size(); ++i) {
        v4l2_buffer buffer = mmap_buffer(i);
        if (_ioctl(VIDIOC_QUERYBUF, &buffer) < 0) return false;
        void* start = _device->mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, _fd,
                                    static_cast<off_t>(buffer.m.offset));
        if (start == MAP_FAILED) return false;
        _buffers[i] = {start, buffer.length};
    }
    for (unsigned i = 0; i < _buffers.size(); ++i) {
        if (!_requeue(i)) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (_ioctl(VIDIOC_STREAMON, &type) < 0) return false;
    _streaming = true;
    return true;
}

void V4l2Source::_stop_streaming() {
    if (_fd < 0) return;
    if (_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        _ioctl(VIDIOC_STREAMOFF, &type);
        _streaming = false;
    }
    for (const Buffer& buffer : _buffers) {
        if (buffer.start != nullptr) _device->munmap(buffer.start, buffer.length);
    }
    if (!_buffers.empty()) {
        // Frees the driver's buffers, which it needs before it takes another format.
        v4l2_requestbuffers none = buffer_request(0);
        _ioctl(VIDIOC_REQBUFS, &none);
    }
    _buffers.clear();
}

bool V4l2Source::_requeue(unsigned index) {
    v4l2_buffer buffer = mmap_buffer(index);
    return _ioctl(VIDIOC_QBUF, &buffer) == 0;
}

bool V4l2Source::_convert(unsigned index, std::size_t used, cv::Mat& frame) {
    const auto* data = static_cast<const unsigned char*>(_buffers[index].start);
    try {
        if (_format == MJPEG) return decode_mjpeg(data, used, {_width, _height}, frame);
        if (used < _bytes_per_line * static_cast<std::size_t>(_height)) return false;
        // Read in place: cvtColor writes a new image and leaves the buffer as it is.
        const cv::Mat yuyv(_height, _width, CV_8UC2, const_cast<unsigned char*>(data),
                           _bytes_per_line);
        cv::cvtColor(yuyv, frame, cv::COLOR_YUV2BGR_YUYV);
        return true;
    } catch (...) {
        // An OpenCV failure is a frame not read, never an exception out of read().
        return false;
    }
}

}  // namespace scanner
