#ifndef HALMIRET_QT_TEST_QUEUEDSIGNALSPY_H
#define HALMIRET_QT_TEST_QUEUEDSIGNALSPY_H

// QSignalSpy records each emission on the thread that emits it, so a spy on a signal that a
// worker or notification thread emits grows its list there while the test reads it on the
// window's thread: a data race in the test itself. This spy takes each emission through the
// event queue of the thread it lives on, as the window's own receivers do, and records it there.

#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QTest>
#include <QVariant>

class QueuedSignalSpy : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Signal>
    QueuedSignalSpy(const typename QtPrivate::FunctionPointer<Signal>::Object* sender, Signal signal)
    {
        const QMetaMethod method = QMetaMethod::fromSignal(signal);
        for (int i = 0; i < method.parameterCount(); ++i) m_types.append(method.parameterType(i));
        QMetaObject::connect(sender, method.methodIndex(), this, QObject::staticMetaObject.methodCount(),
                             Qt::QueuedConnection);
    }

    /** Whether another emission arrives within `timeout_ms`. */
    bool wait(int timeout_ms)
    {
        const int before = int(size());
        return QTest::qWaitFor([&] { return int(size()) > before; }, timeout_ms);
    }

    int qt_metacall(QMetaObject::Call call, int id, void** args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0) return id;
        if (call == QMetaObject::InvokeMetaMethod) {
            if (id == 0) {
                QList<QVariant> values;
                for (int i = 0; i < m_types.size(); ++i) values.append(QVariant(m_types[i], args[i + 1]));
                append(values);
            }
            --id;
        }
        return id;
    }

private:
    QList<int> m_types;
};

#endif
