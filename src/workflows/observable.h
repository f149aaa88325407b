#pragma once

#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace app_legacy {

// A value bound to controls: every write notifies, also when the value is unchanged,
// so that "every write runs X" holds.
template <class T> class Var {
public:
    using Listener = std::function<void(const T &)>;

    explicit Var(T initial = T()) : value_(std::move(initial)) {}
    Var(const Var &) = delete;
    Var &operator=(const Var &) = delete;

    const T &get() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        // A listener may add listeners; iterate by index over the ones present now.
        const size_t count = listeners_.size();
        for (size_t i = 0; i < count; ++i)
            listeners_[i](value_);
    }

    void on_write(Listener listener) { listeners_.push_back(std::move(listener)); }

private:
    T value_;
    std::vector<Listener> listeners_;
};

using StringVar = Var<QString>;
using BoolVar = Var<bool>;

} // namespace app_legacy
