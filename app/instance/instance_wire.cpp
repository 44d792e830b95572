#include "app/instance/instance_wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

namespace quillory {

namespace {

std::string line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// The object on a line, when the line is one and has exactly the keys named.
std::optional<QJsonObject> object(std::string_view text, std::size_t limit, const QSet<QString>& keys) {
    if (text.size() >= limit) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    QJsonObject found = document.object();
    const QStringList names = found.keys();
    if (QSet<QString>(names.begin(), names.end()) != keys) return std::nullopt;
    return found;
}

std::optional<std::string> word(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    std::string text = value.toString().toStdString();
    if (text.size() > InstanceWire::kMaxWord) return std::nullopt;
    return text;
}

}  // namespace

std::string InstanceWire::encode(const InstanceRequest& request) {
    QJsonArray args;
    for (const std::string& arg : request.args) args.append(QString::fromStdString(arg));
    return line(QJsonObject{{"command", QString::fromStdString(request.command)}, {"args", args}});
}

std::string InstanceWire::encode(const InstanceReply& reply) {
    return line(QJsonObject{{"exit", reply.exitCode},
                            {"out", QString::fromStdString(reply.out)},
                            {"err", QString::fromStdString(reply.err)}});
}

std::optional<InstanceRequest> InstanceWire::decodeRequest(std::string_view text) {
    const std::optional<QJsonObject> found = object(text, kMaxRequestLine, {"command", "args"});
    if (!found || !found->value("args").isArray()) return std::nullopt;
    InstanceRequest request;
    const std::optional<std::string> command = word(found->value("command"));
    if (!command) return std::nullopt;
    request.command = *command;
    const QJsonArray args = found->value("args").toArray();
    if (static_cast<std::size_t>(args.size()) > kMaxArgs) return std::nullopt;
    for (const QJsonValue& value : args) {
        const std::optional<std::string> arg = word(value);
        if (!arg) return std::nullopt;
        request.args.push_back(*arg);
    }
    return request;
}

std::optional<InstanceReply> InstanceWire::decodeReply(std::string_view text) {
    const std::optional<QJsonObject> found = object(text, kMaxReplyLine, {"exit", "out", "err"});
    if (!found) return std::nullopt;
    const QJsonValue exitCode = found->value("exit");
    // Exit statuses are 0 to 255; anything else is not from a quillory.
    if (!exitCode.isDouble() || exitCode.toDouble() != exitCode.toInt(-1) || exitCode.toInt() < 0 ||
        exitCode.toInt() > 255)
        return std::nullopt;
    if (!found->value("out").isString() || !found->value("err").isString()) return std::nullopt;
    return InstanceReply{exitCode.toInt(), found->value("out").toString().toStdString(),
                         found->value("err").toString().toStdString()};
}

}  // namespace quillory
