// The dispatchers' event queue.
#include "platform/dispatch/event_queue.h"

namespace platform {

EventQueue::EventId EventQueue::Insert(Ticks due, Callback callback, const char* what, bool background)
{
    // Sequence is pre-incremented, so ids start at 1 and never repeat; it ends each Order, so
    // events with equal due time and key still get distinct map keys and keep their posting order.
    const Order order{due, shuffle_ != 0 ? random_() : 0, ++sequence_};
    queue_.emplace(order, Event{std::move(callback), what, background});
    // Lets Cancel find the map entry by id without a scan.
    byId_.emplace(order.Sequence, order);
    if (background) {
        ++background_;
    }
    return order.Sequence;
}

bool EventQueue::Cancel(EventId id)
{
    // An id already taken or cancelled is gone from byId_, so cancelling it returns false.
    const auto found = byId_.find(id);
    if (found == byId_.end()) {
        return false;
    }
    auto event = queue_.find(found->second);
    if (event != queue_.end() && event->second.Background) {
        --background_;
    }
    queue_.erase(event);
    byId_.erase(found);
    return true;
}

std::optional<EventQueue::Taken> EventQueue::TakeFirst(std::optional<Ticks> limit)
{
    if (queue_.empty()) {
        return std::nullopt;
    }
    auto first = queue_.begin();
    // The limit is inclusive: an event due exactly at Limit is taken.
    if (limit && first->first.Due > *limit) {
        return std::nullopt;
    }
    Taken taken{first->first.Due, std::move(first->second)};
    if (taken.Item.Background) {
        --background_;
    }
    byId_.erase(first->first.Sequence);
    queue_.erase(first);
    return taken;
}

std::optional<Ticks> EventQueue::NextDue(bool withBackground) const
{
    // The map iterates in Order, so the first match is the earliest; background events ahead of it
    // are skipped.
    for (const auto& [order, event] : queue_) {
        if (withBackground || !event.Background) {
            return order.Due;
        }
    }
    return std::nullopt;
}

} // namespace platform
