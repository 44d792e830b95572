// A deliberate data race, built only under ThreadSanitizer: a lambda that a worker thread queues
// onto the main thread writes a plain int that the worker itself writes after queueing it. Our
// code hands work between threads exactly like this, so the suppressions must let
// ThreadSanitizer report such a race; ctest runs this program with them and expects the report.

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int counter = 0;
    std::thread worker([&app, &counter] {
        QMetaObject::invokeMethod(
            &app,
            [&app, &counter] {
                counter += 1;
                app.quit();
            },
            Qt::QueuedConnection);
        counter += 1;  // nothing orders this against the lambda
    });
    const int status = app.exec();
    worker.join();
    return status;
}
