// Built only under ThreadSanitizer, into every program that uses the application library.
//
// Qt hands a lambda queued with QMetaObject::invokeMethod to the other thread through locks
// inside the (uninstrumented) Qt library, which ThreadSanitizer cannot see: it would report the
// lambda's own captures, and everything the sender wrote before queueing, as racing. Rather than
// suppress every race under a queued call (which hides real races in our lambdas too), this
// tells ThreadSanitizer the order Qt guarantees: everything before the call happens before the
// lambda runs, and for a blocking call the lambda happens before the caller goes on.
//
// It also asks ThreadSanitizer to ignore what the C library does for uninstrumented libraries
// (Qt allocating an object on one thread and freeing it on another, after a handover through its
// own locks), the same as the called_from_lib entries of tests/tsan.supp but for every such
// library and for the allocator too.
//
// It replaces QMetaObject::invokeMethodImpl, which the invokeMethod templates call from our own
// code, with one that wraps the slot object and then calls Qt's own.

#include <QMetaObject>
#include <QObject>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A slot object around the caller's, whose own address is the clock of one queued call.
class OrderedSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit OrderedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        auto* ordered = static_cast<OrderedSlot*>(self);
        switch (which) {
            case Destroy:
                // The other reference was dropped inside Qt, where the count's order is unseen.
                __tsan_acquire(ordered);
                ordered->inner_->destroyIfLastRef();
                delete ordered;
                break;
            case Call:
                __tsan_acquire(ordered);
                ordered->inner_->call(receiver, args);
                __tsan_release(ordered);
                break;
            case Compare:
                *ret = ordered->inner_->compare(args);
                break;
            default:
                break;
        }
    }

    QtPrivate::QSlotObjectBase* inner_;
};

using InvokeMethodImpl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);

InvokeMethodImpl qtInvokeMethodImpl() {
    static const auto real = reinterpret_cast<InvokeMethodImpl>(
        ::dlsym(RTLD_NEXT, "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv"));
    if (real == nullptr) {
        std::fprintf(stderr, "qt_queue_order: Qt's QMetaObject::invokeMethodImpl not found\n");
        std::abort();
    }
    return real;
}

}  // namespace

extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    auto* ordered = new OrderedSlot(slot);
    ordered->ref();  // its clock must outlive a blocking call, to be read when it returns
    __tsan_release(ordered);
    const bool invoked = qtInvokeMethodImpl()(object, ordered, type, ret);
    if (type == Qt::BlockingQueuedConnection) __tsan_acquire(ordered);
    __tsan_release(ordered);
    ordered->destroyIfLastRef();
    return invoked;
}
