// Tells ThreadSanitizer about the order that Qt's blocking queued call gives
// an interrupt worker's hand-over. Nothing in other builds.
#pragma once

#include <utility>

#if defined(__SANITIZE_THREAD__) // GCC
#define CORVANE_TSAN 1
#elif defined(__has_feature) // Clang
#if __has_feature(thread_sanitizer)
#define CORVANE_TSAN 1
#endif
#endif

#if defined(CORVANE_TSAN)
#include <QThread>
#include <sanitizer/tsan_interface.h>
#endif

namespace handover {

// Qt orders a blocking queued call with its own futex code, which TSan cannot
// see in a Qt not built for it: the worker's writes before the call against
// the window thread's accesses in it, and those against the worker's once it
// goes on. Publish and Observe state that order on one address: every
// hand-over passes through the window thread's one event queue.
inline void Publish()
{
#if defined(CORVANE_TSAN)
    __tsan_release(const_cast<QMetaObject *>(&QThread::staticMetaObject));
#endif
}

inline void Observe()
{
#if defined(CORVANE_TSAN)
    __tsan_acquire(const_cast<QMetaObject *>(&QThread::staticMetaObject));
#endif
}

// The function a blocking queued call runs, wrapped so that the order also
// covers Qt's own handling of the call object: it publishes once Qt has
// moved the function into the call object it allocates on the worker, the
// call observes and publishes around the function on the window thread, and
// the call object observes as Qt frees it on the worker.
template <typename Function> class Ordered
{
public:
    explicit Ordered(Function function) : m_function(std::move(function)) { Publish(); }
    Ordered(const Ordered &other) : m_function(other.m_function) { Publish(); }
    Ordered(Ordered &&other) noexcept : m_function(std::move(other.m_function)) { Publish(); }
    Ordered &operator=(const Ordered &) = delete;
    Ordered &operator=(Ordered &&) = delete;
    ~Ordered() { Observe(); }

    void operator()()
    {
        Observe();
        m_function();
        Publish();
    }

private:
    Function m_function;
};

} // namespace handover
