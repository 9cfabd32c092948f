#pragma once
// V4L2 cameras in-process, for driving the V4L2 frame source where no camera is plugged
// in: the calls answered as a UVC driver with videobuf2 answers them (formats offered,
// sizes given back, buffers queued, filled, dequeued), and its rules enforced (no new
// format while buffers are allocated, no freeing while they are mapped, no queueing a
// buffer twice). Frames are bytes the test hands over; the camera fills a queued buffer
// with each at the next poll. Any thread; every call is under one lock.

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camera_frames.h"
#include "scanner/v4l2_device.h"

namespace fake_v4l2 {

inline constexpr std::uint32_t MJPEG = V4L2_PIX_FMT_MJPEG;
inline constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV;
inline constexpr std::uint32_t H264 = V4L2_PIX_FMT_H264;

// What a device node is.
struct Node {
    std::uint32_t capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    std::uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Answers QUERYCAP with ENOTTY: a character device that is no V4L2 node.
    bool not_v4l2 = false;
    std::vector<std::uint32_t> formats = {MJPEG, YUYV};
    // The format before anyone sets one.
    cv::Size current = {640, 480};
    // The sizes it has: S_FMT gives back the largest that fits in the one asked for (the
    // smallest when none does).
    std::vector<cv::Size> sizes = {{640, 480}, {1280, 720}};
    // When not 0, S_FMT answers with this format whatever was asked.
    std::uint32_t substitute = 0;
    // Bytes at the end of each YUYV row beyond the image's.
    std::uint32_t row_padding = 0;
    unsigned max_buffers = 32;
};

// The metadata node a UVC camera has beside its video node: the device captures video,
// this node does not.
Node metadata_node();

struct Frame {
    std::vector<unsigned char> bytes;
    // bytesused as the driver reports it; the bytes' size when negative.
    long bytes_used = -1;
    std::uint32_t flags = 0;
};

class System final : public scanner::V4l2Device {
public:
    void add(const std::string& path, Node node);

    // Frames the camera makes before the next poll; one without a queued buffer to fill
    // is dropped, as a driver drops it.
    void send(Frame frame);
    void send(std::vector<unsigned char> bytes) { send(Frame{std::move(bytes)}); }
    // After the frames already sent, the camera at `path` is unplugged: poll reports an
    // error and every call on its descriptors fails with ENODEV, as does opening it.
    void unplug(const std::string& path);
    void replug(const std::string& path);
    // The next dequeue fails with `error` (ENODEV, EIO: what an unplugged camera's driver
    // answers when poll still reported a frame).
    void fail_next_dequeue(int error);
    // Poll reports an error while the dequeue finds nothing to take: a stream that ended
    // without a cause the driver tells.
    void end_stream_silently();
    // The next `polls` polls, and the next `ioctls` ioctls, fail with EINTR.
    void interrupt(int polls, int ioctls);

    // What was seen, for the test's checks.
    struct Seen {
        int opens = 0;
        int closes = 0;
        int open_flags = 0;
        int streamons = 0;
        int streamoffs = 0;
        int maps = 0;
        int unmaps = 0;
        int bad_calls = 0;  // a call against the rules: freeing mapped buffers, bad unmap, ...
        std::vector<v4l2_pix_format> asked;  // each S_FMT as asked
        std::vector<int> poll_timeouts;
        int buffers = 0;           // allocated now
        int queued = 0;            // queued and not yet filled, or filled and not dequeued
        int dropped = 0;           // frames sent while no buffer was queued
        v4l2_pix_format format{};  // the format set now
        bool streaming = false;
    };
    Seen seen(const std::string& path = "/dev/video0");
    // Descriptors open on any node.
    int open_descriptors();

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override;

private:
    struct Buffer {
        std::vector<unsigned char> memory;
        bool mapped = false;
        bool queued = false;  // with the driver, empty or filled
        std::uint32_t bytes_used = 0;
        std::uint32_t flags = 0;
    };
    struct Camera {
        Node node;
        Seen seen;
        bool unplugged = false;
        bool streaming = false;
        v4l2_pix_format format{};
        std::vector<Buffer> buffers;
        std::deque<unsigned> waiting;  // queued, empty, in the order queued
        std::deque<unsigned> filled;   // queued and filled, in the order filled
    };
    struct Event {
        bool unplug = false;
        std::string path;
        Frame frame;
    };

    Camera* _camera_of(int fd);
    int _fail(int error);
    int _ioctl(Camera& camera, unsigned long request, void* arg);
    void _deliver();
    static void _fill_format(const Camera& camera, v4l2_pix_format& pix);

    std::mutex _m;
    std::map<std::string, Camera> _cameras;
    std::map<int, std::string> _fds;
    int _next_fd = 100;
    std::deque<Event> _events;
    int _dequeue_error = 0;
    bool _silent_end = false;
    int _interrupt_polls = 0;
    int _interrupt_ioctls = 0;
};

}  // namespace fake_v4l2
