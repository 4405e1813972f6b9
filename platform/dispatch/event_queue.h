// The queue both dispatchers keep their events in: ordered by due time, then
// by a key (0 in posting order, random under a shuffle), then by posting
// sequence. Background events (a periodic timer's ticks and what they post)
// are counted apart, so that a queue holding only them counts as idle. The
// queue has no lock of its own: its dispatcher guards it.
#pragma once

#include "platform/kernel/ntdef.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

namespace platform {

using Ticks = LONGLONG; // 100 ns units

class EventQueue {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    struct Event {
        Callback Run;
        const char* What = nullptr;
        bool Background = false;
    };
    struct Taken {
        Ticks Due = 0;
        EventQueue::Event Item;
    };

    // Shuffle 0 keeps same-time events in posting order.
    explicit EventQueue(std::uint64_t shuffle) : shuffle_(shuffle), random_(shuffle) {}

    EventId Insert(Ticks due, Callback callback, const char* what, bool background);
    // True when the event was queued; it will then never run.
    bool Cancel(EventId id);
    // Takes the first event; none when the queue is empty or the first is
    // due after Limit.
    std::optional<Taken> TakeFirst(std::optional<Ticks> limit);

    bool Empty() const { return queue_.empty(); }
    // Events queued, background ones left out.
    std::size_t Pending() const { return queue_.size() - background_; }
    // When the first event is due, background ones left out (or included).
    std::optional<Ticks> NextDue(bool withBackground) const;

private:
    struct Order {
        Ticks Due;
        std::uint64_t Key;
        std::uint64_t Sequence;
        friend auto operator<=>(const Order&, const Order&) = default;
    };

    std::uint64_t shuffle_;
    std::mt19937_64 random_;
    std::uint64_t sequence_ = 0;
    std::map<Order, Event> queue_;
    std::unordered_map<EventId, Order> byId_;
    std::size_t background_ = 0;
};

} // namespace platform
