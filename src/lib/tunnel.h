// AsyncTunnel: a bounded queue from background tasks to the interface, plus the value the
// interface currently shows.
//
// Tasks hold Senders; the interface owns the tunnel and takes values out without ever waiting.
// A clone of a tunnel shares its queue. When the last tunnel sharing a queue is destroyed the
// receiving side closes: queued values are dropped, waiting senders wake and every later send
// fails, so a late result never reaches a newer owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quill {

namespace detail {

template <typename T> struct Channel {
    explicit Channel(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable_any room; // signalled when a value is taken or the receiver closes
    std::deque<T> queue;
    size_t capacity;
    bool closed = false; // the receiving side is gone
};

// The receiving end; shared by a tunnel and its clones, it closes the channel when the last goes.
template <typename T> struct Receiver {
    explicit Receiver(std::shared_ptr<Channel<T>> ch) : channel(std::move(ch)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(channel->mutex);
            channel->closed = true;
            dropped.swap(channel->queue);
        }
        channel->room.notify_all();
        // `dropped` is destroyed here, outside the lock: a value may own handles of its own.
    }

    std::optional<T> try_take() {
        std::optional<T> out;
        {
            std::lock_guard lock(channel->mutex);
            if (channel->queue.empty()) return std::nullopt;
            out.emplace(std::move(channel->queue.front()));
            channel->queue.pop_front();
        }
        channel->room.notify_one();
        return out;
    }

    std::shared_ptr<Channel<T>> channel;
};

} // namespace detail

// Sending end of a tunnel. Cheap to copy; every copy feeds the same queue.
template <typename T> class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::Channel<T>> ch) : channel_(std::move(ch)) {}

    // Waits while the queue is full. False when the receiver is gone or `stop` was requested
    // (the value is then dropped).
    bool send(T value, std::stop_token stop) const {
        if (!channel_) return false;
        std::unique_lock lock(channel_->mutex);
        bool ok = channel_->room.wait(
            lock, stop, [&] { return channel_->closed || channel_->queue.size() < channel_->capacity; });
        if (!ok || channel_->closed) return false;
        channel_->queue.push_back(std::move(value));
        return true;
    }

    // Never waits: false, and the value is dropped, when the queue is full or the receiver gone.
    bool try_send(T value) const {
        if (!channel_) return false;
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed || channel_->queue.size() >= channel_->capacity) return false;
        channel_->queue.push_back(std::move(value));
        return true;
    }

    // Never waits: when the queue is full the newest queued value is replaced, for values of
    // which the receiver only shows the latest. False when the receiver is gone.
    bool send_latest(T value) const {
        if (!channel_) return false;
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed) return false;
        if (channel_->queue.size() >= channel_->capacity)
            channel_->queue.back() = std::move(value);
        else
            channel_->queue.push_back(std::move(value));
        return true;
    }

    // True while the receiving side exists.
    bool connected() const {
        if (!channel_) return false;
        std::lock_guard lock(channel_->mutex);
        return !channel_->closed;
    }

private:
    std::shared_ptr<detail::Channel<T>> channel_;
};

template <typename T> class AsyncTunnel {
public:
    AsyncTunnel() : AsyncTunnel(1) {}
    explicit AsyncTunnel(size_t capacity)
        : rx_(std::make_shared<detail::Receiver<T>>(std::make_shared<detail::Channel<T>>(capacity))) {}

    // A clone shares the queue and copies `value`.
    AsyncTunnel clone() const { return *this; }

    Sender<T> sender() const { return Sender<T>(rx_->channel); }

    // Oldest queued value, without waiting; nothing when the queue is empty. Leaves `value` alone.
    std::optional<T> recv() { return rx_->try_take(); }

    // Takes a queued value into `value`; false when nothing was queued.
    bool recv2() {
        auto v = recv();
        if (!v) return false;
        value = std::move(*v);
        return true;
    }

    // Keep-latest draining: takes everything queued and keeps the newest in `value`.
    bool recv_latest() {
        bool any = false;
        while (recv2()) any = true;
        return any;
    }

    T value{};

private:
    std::shared_ptr<detail::Receiver<T>> rx_;
};

} // namespace quill
