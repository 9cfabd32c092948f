#include "fake_v4l2.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace fake_v4l2 {

namespace {

// The offset QUERYBUF hands out for a buffer, as drivers hand out a cookie per buffer.
constexpr off_t PAGE = 4096;

cv::Size given_size(const Node& node, int width, int height) {
    const cv::Size* best = nullptr;
    for (const cv::Size& s : node.sizes) {
        if (s.width <= width && s.height <= height && (best == nullptr || s.area() > best->area()))
            best = &s;
    }
    if (best == nullptr) {
        for (const cv::Size& s : node.sizes) {
            if (best == nullptr || s.area() < best->area()) best = &s;
        }
    }
    return best != nullptr ? *best : cv::Size(width, height);
}

}  // namespace

Node metadata_node() {
    Node node;
    node.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    node.formats = {v4l2_fourcc('U', 'V', 'C', 'H')};
    return node;
}

void System::add(const std::string& path, Node node) {
    const std::lock_guard lock(_m);
    Camera camera;
    camera.node = std::move(node);
    camera.format.width = static_cast<std::uint32_t>(camera.node.current.width);
    camera.format.height = static_cast<std::uint32_t>(camera.node.current.height);
    camera.format.pixelformat = camera.node.formats.empty() ? 0 : camera.node.formats.front();
    _fill_format(camera, camera.format);
    _cameras[path] = std::move(camera);
}

void System::send(Frame frame) {
    const std::lock_guard lock(_m);
    _events.push_back({false, {}, std::move(frame)});
}

void System::unplug(const std::string& path) {
    const std::lock_guard lock(_m);
    _events.push_back({true, path, {}});
}

void System::replug(const std::string& path) {
    const std::lock_guard lock(_m);
    auto& camera = _cameras.at(path);
    camera.unplugged = false;
    camera.streaming = false;
    camera.buffers.clear();
    camera.waiting.clear();
    camera.filled.clear();
}

void System::fail_next_dequeue(int error) {
    const std::lock_guard lock(_m);
    _dequeue_error = error;
}

void System::end_stream_silently() {
    const std::lock_guard lock(_m);
    _silent_end = true;
}

void System::interrupt(int polls, int ioctls) {
    const std::lock_guard lock(_m);
    _interrupt_polls = polls;
    _interrupt_ioctls = ioctls;
}

System::Seen System::seen(const std::string& path) {
    const std::lock_guard lock(_m);
    const Camera& camera = _cameras.at(path);
    Seen seen = camera.seen;
    seen.buffers = static_cast<int>(camera.buffers.size());
    seen.queued = static_cast<int>(camera.waiting.size() + camera.filled.size());
    seen.format = camera.format;
    seen.streaming = camera.streaming;
    return seen;
}

int System::open_descriptors() {
    const std::lock_guard lock(_m);
    return static_cast<int>(_fds.size());
}

int System::_fail(int error) {
    errno = error;
    return -1;
}

System::Camera* System::_camera_of(int fd) {
    const auto it = _fds.find(fd);
    if (it == _fds.end()) return nullptr;
    return &_cameras.at(it->second);
}

int System::open(const char* path, int flags) {
    const std::lock_guard lock(_m);
    const auto it = _cameras.find(path);
    if (it == _cameras.end()) return _fail(ENOENT);
    if (it->second.unplugged) return _fail(ENODEV);
    ++it->second.seen.opens;
    it->second.seen.open_flags = flags;
    const int fd = _next_fd++;
    _fds[fd] = path;
    return fd;
}

int System::close(int fd) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr) {
        return _fail(EBADF);
    }
    ++camera->seen.closes;
    _fds.erase(fd);
    // The last descriptor gone: the driver stops and frees what is not mapped.
    const bool last = std::none_of(_fds.begin(), _fds.end(), [&](const auto& entry) {
        return &_cameras.at(entry.second) == camera;
    });
    if (last) {
        camera->streaming = false;
        camera->waiting.clear();
        camera->filled.clear();
        const bool mapped = std::any_of(camera->buffers.begin(), camera->buffers.end(),
                                        [](const Buffer& b) { return b.mapped; });
        if (!mapped) camera->buffers.clear();
    }
    return 0;
}

void System::_fill_format(const Camera& camera, v4l2_pix_format& pix) {
    pix.field = V4L2_FIELD_NONE;
    if (pix.pixelformat == YUYV) {
        pix.bytesperline = pix.width * 2 + camera.node.row_padding;
        pix.sizeimage = pix.bytesperline * pix.height;
    } else {
        pix.bytesperline = 0;
        pix.sizeimage = pix.width * pix.height * 2;
    }
}

int System::ioctl(int fd, unsigned long request, void* arg) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr) return _fail(EBADF);
    if (_interrupt_ioctls > 0) {
        --_interrupt_ioctls;
        return _fail(EINTR);
    }
    if (camera->unplugged) return _fail(ENODEV);
    return _ioctl(*camera, request, arg);
}

int System::_ioctl(Camera& camera, unsigned long request, void* arg) {
    const Node& node = camera.node;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            if (node.not_v4l2) return _fail(ENOTTY);
            auto* caps = static_cast<v4l2_capability*>(arg);
            *caps = {};
            std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "fake");
            caps->capabilities = node.capabilities;
            caps->device_caps = node.device_caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* description = static_cast<v4l2_fmtdesc*>(arg);
            if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                description->index >= node.formats.size())
                return _fail(EINVAL);
            description->pixelformat = node.formats[description->index];
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* format = static_cast<v4l2_format*>(arg);
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            format->fmt.pix = camera.format;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* format = static_cast<v4l2_format*>(arg);
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            if (!camera.buffers.empty()) return _fail(EBUSY);
            v4l2_pix_format& pix = format->fmt.pix;
            camera.seen.asked.push_back(pix);
            const bool offered = std::find(node.formats.begin(), node.formats.end(),
                                           pix.pixelformat) != node.formats.end();
            if (node.substitute != 0)
                pix.pixelformat = node.substitute;
            else if (!offered)
                pix.pixelformat = node.formats.front();
            const cv::Size size =
                given_size(node, static_cast<int>(pix.width), static_cast<int>(pix.height));
            pix.width = static_cast<std::uint32_t>(size.width);
            pix.height = static_cast<std::uint32_t>(size.height);
            _fill_format(camera, pix);
            camera.format = pix;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* request_buffers = static_cast<v4l2_requestbuffers*>(arg);
            if (request_buffers->memory != V4L2_MEMORY_MMAP ||
                request_buffers->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return _fail(EINVAL);
            if (camera.streaming) return _fail(EBUSY);
            if (std::any_of(camera.buffers.begin(), camera.buffers.end(),
                            [](const Buffer& b) { return b.mapped; })) {
                ++camera.seen.bad_calls;
                return _fail(EBUSY);
            }
            camera.buffers.clear();
            camera.waiting.clear();
            camera.filled.clear();
            const unsigned count = std::min(request_buffers->count, node.max_buffers);
            for (unsigned i = 0; i < count; ++i) {
                Buffer buffer;
                buffer.memory.assign(camera.format.sizeimage, 0);
                camera.buffers.push_back(std::move(buffer));
            }
            request_buffers->count = count;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (buffer->index >= camera.buffers.size()) return _fail(EINVAL);
            buffer->length =
                static_cast<std::uint32_t>(camera.buffers[buffer->index].memory.size());
            buffer->m.offset = static_cast<std::uint32_t>(buffer->index * PAGE);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (buffer->index >= camera.buffers.size() || camera.buffers[buffer->index].queued) {
                ++camera.seen.bad_calls;
                return _fail(EINVAL);
            }
            camera.buffers[buffer->index].queued = true;
            camera.waiting.push_back(buffer->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (!camera.streaming) return _fail(EINVAL);
            if (_dequeue_error != 0) {
                const int error = _dequeue_error;
                _dequeue_error = 0;
                return _fail(error);
            }
            if (camera.filled.empty()) return _fail(EAGAIN);
            const unsigned index = camera.filled.front();
            camera.filled.pop_front();
            Buffer& b = camera.buffers[index];
            b.queued = false;
            buffer->index = index;
            buffer->bytesused = b.bytes_used;
            buffer->flags = b.flags;
            buffer->length = static_cast<std::uint32_t>(b.memory.size());
            return 0;
        }
        case VIDIOC_STREAMON: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || camera.buffers.empty())
                return _fail(EINVAL);
            camera.streaming = true;
            ++camera.seen.streamons;
            return 0;
        }
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            camera.streaming = false;
            // Every buffer comes back to the program, filled or not.
            for (Buffer& b : camera.buffers) b.queued = false;
            camera.waiting.clear();
            camera.filled.clear();
            ++camera.seen.streamoffs;
            return 0;
        }
        default:
            return _fail(ENOTTY);
    }
}

void* System::mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr || camera->unplugged || (flags & MAP_SHARED) == 0 ||
        (prot & PROT_READ) == 0 || offset % PAGE != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    const auto index = static_cast<std::size_t>(offset / PAGE);
    if (index >= camera->buffers.size() || camera->buffers[index].memory.size() != length ||
        camera->buffers[index].mapped) {
        ++camera->seen.bad_calls;
        errno = EINVAL;
        return MAP_FAILED;
    }
    camera->buffers[index].mapped = true;
    ++camera->seen.maps;
    return camera->buffers[index].memory.data();
}

int System::munmap(void* address, std::size_t length) {
    const std::lock_guard lock(_m);
    for (auto& [path, camera] : _cameras) {
        for (Buffer& b : camera.buffers) {
            if (b.memory.data() != address) continue;
            if (!b.mapped || b.memory.size() != length) {
                ++camera.seen.bad_calls;
                return _fail(EINVAL);
            }
            b.mapped = false;
            ++camera.seen.unmaps;
            return 0;
        }
    }
    return _fail(EINVAL);
}

void System::_deliver() {
    while (!_events.empty()) {
        Event event = std::move(_events.front());
        _events.pop_front();
        if (event.unplug) {
            _cameras.at(event.path).unplugged = true;
            continue;
        }
        // A frame comes from the camera that streams.
        for (auto& [path, camera] : _cameras) {
            if (!camera.streaming || camera.unplugged) continue;
            if (camera.waiting.empty()) {
                ++camera.seen.dropped;
                break;
            }
            const unsigned index = camera.waiting.front();
            camera.waiting.pop_front();
            Buffer& b = camera.buffers[index];
            const std::size_t n = std::min(event.frame.bytes.size(), b.memory.size());
            std::fill(b.memory.begin(), b.memory.end(), 0);
            std::copy_n(event.frame.bytes.begin(), n, b.memory.begin());
            b.bytes_used = static_cast<std::uint32_t>(
                event.frame.bytes_used < 0 ? static_cast<long>(n) : event.frame.bytes_used);
            b.flags = event.frame.flags;
            camera.filled.push_back(index);
            break;
        }
    }
}

int System::poll(pollfd* fds, nfds_t count, int timeout_ms) {
    const std::lock_guard lock(_m);
    if (count != 1) return _fail(EINVAL);
    Camera* camera = _camera_of(fds[0].fd);
    if (camera == nullptr) return _fail(EBADF);
    camera->seen.poll_timeouts.push_back(timeout_ms);
    if (_interrupt_polls > 0) {
        --_interrupt_polls;
        return _fail(EINTR);
    }
    _deliver();
    fds[0].revents = 0;
    if (camera->unplugged) {
        fds[0].revents = POLLERR | POLLHUP;
    } else if (!camera->streaming || _silent_end) {
        fds[0].revents = POLLERR;
    } else if (!camera->filled.empty()) {
        fds[0].revents = POLLIN | POLLRDNORM;
    } else if (_dequeue_error != 0) {
        // What an unplugged camera's driver may still report before its node goes.
        fds[0].revents = POLLIN;
    }
    // Nothing to report: the time-out, at once (the test's clock is not the wall's).
    return fds[0].revents != 0 ? 1 : 0;
}

// ---- Frames ----

cv::Mat test_card(cv::Size size) {
    cv::Mat card(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const auto level = static_cast<unsigned char>(40 + 160 * x / size.width);
            card.at<cv::Vec3b>(y, x) = {level, level, level};
        }
    }
    const std::vector<cv::Rect> patches = test_card_patches(size);
    const cv::Scalar colours[] = {{0, 0, 230}, {0, 200, 0}, {220, 0, 0}};
    for (std::size_t i = 0; i < patches.size(); ++i) card(patches[i]).setTo(colours[i]);
    return card;
}

std::vector<cv::Rect> test_card_patches(cv::Size size) {
    const int w = (size.width / 4) / 16 * 16;
    const int h = (size.height / 4) / 16 * 16;
    const int y = (size.height / 2) / 16 * 16;
    return {{0, y, w, h}, {w * 3 / 2 / 16 * 16, y, w, h}, {size.width - w, y, w, h}};
}

std::vector<unsigned char> jpeg_of(const cv::Mat& bgr, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(bgr.ptr(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<unsigned char> bytes(out, out + size);
    std::free(out);
    return bytes;
}

namespace {

// Calls `each(marker, start, length)` for every segment before the first scan; `length`
// counts the marker's two bytes. Returns where the scan begins.
template <typename Each>
std::size_t walk_segments(const std::vector<unsigned char>& jpeg, Each each) {
    std::size_t at = 2;  // after SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const unsigned char marker = jpeg[at + 1];
        if (marker == 0xDA) return at;
        const std::size_t length = 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        each(marker, at, length);
        at += length;
    }
    return at;
}

}  // namespace

std::vector<unsigned char> without_huffman_tables(const std::vector<unsigned char>& jpeg) {
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    const std::size_t scan =
        walk_segments(jpeg, [&](unsigned char marker, std::size_t start, std::size_t length) {
            if (marker != 0xC4)
                out.insert(out.end(), jpeg.begin() + static_cast<long>(start),
                           jpeg.begin() + static_cast<long>(start + length));
        });
    out.insert(out.end(), jpeg.begin() + static_cast<long>(scan), jpeg.end());
    return out;
}

bool has_huffman_tables(const std::vector<unsigned char>& jpeg) {
    bool found = false;
    walk_segments(jpeg, [&](unsigned char marker, std::size_t, std::size_t) {
        found = found || marker == 0xC4;
    });
    return found;
}

std::vector<unsigned char> yuyv_of(const cv::Mat& bgr, std::uint32_t row_padding) {
    std::vector<unsigned char> out;
    auto clamp = [](double v) {
        return static_cast<unsigned char>(std::clamp(v + 0.5, 0.0, 255.0));
    };
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x + 1 < bgr.cols; x += 2) {
            double u = 0;
            double v = 0;
            unsigned char luma[2];
            for (int k = 0; k < 2; ++k) {
                const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x + k);
                const double b = p[0];
                const double g = p[1];
                const double r = p[2];
                luma[k] = clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
                u += (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0) / 2;
                v += (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0) / 2;
            }
            out.insert(out.end(), {luma[0], clamp(u), luma[1], clamp(v)});
        }
        out.insert(out.end(), row_padding, 0x55);
    }
    return out;
}

}  // namespace fake_v4l2
