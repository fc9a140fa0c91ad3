#include "app/bindings_bridge.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "app/bindings_keyboard.hpp"
#include "base/log.hpp"

namespace corvantis::app {
namespace {

constexpr auto kChannelObject = "tavimorNative";

Result<QString> resourceText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return Error("missing resource " + path.toStdString());
    return QString::fromUtf8(f.readAll());
}

}  // namespace

NativeBridge::NativeBridge(QObject* parent) : QObject(parent) {}

Status NativeBridge::bind(std::string_view name, Handler handler) {
    if (installed_) return Error("bind " + std::string(name) + ": bindings are already published");
    if (name.empty() || !handler) return Error("bind: empty name or handler");
    if (!handlers_.emplace(std::string(name), std::move(handler)).second) {
        return Error("bind " + std::string(name) + ": already bound");
    }
    return {};
}

std::vector<std::string> NativeBridge::names() const {
    std::vector<std::string> out;
    for (const auto& [name, h] : handlers_) out.push_back(name);
    return out;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(-1) == b.port(-1);
}

Status NativeBridge::install(QWebEnginePage* page, const QUrl& origin) {
    if (installed_) return Error("bindings already published");
    if (page == nullptr || !origin.isValid() || origin.host().isEmpty()) return Error("bindings: no page origin");
    auto channelJs = resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channelJs) return channelJs.error();
    auto shim = resourceText(QStringLiteral(":/tavimor/web/native.js"));
    if (!shim) return shim.error();

    QJsonArray names;
    for (const auto& [name, h] : handlers_) names.append(QString::fromStdString(name));

    // qwebchannel.js declares a global; inside one function it stays private to the shim.
    QString source = QStringLiteral("(function(){\n") + *channelJs +
                     QStringLiteral("\nvar __tavimorBindingNames = ") +
                     QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact)) +
                     QStringLiteral(";\n") + *shim + QStringLiteral("\n})();\n");

    auto* channel = new QWebChannel(page);
    channel->registerObject(QString::fromLatin1(kChannelObject), this);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    // The transport goes with the document: a document of another origin (should one ever be
    // shown) finds no channel to reach the bindings through.
    QObject::connect(page, &QWebEnginePage::urlChanged, channel, [page, channel, origin](const QUrl& url) {
        const bool ours = sameOrigin(url, origin);
        if (ours && page->webChannel() != channel) page->setWebChannel(channel, QWebEngineScript::MainWorld);
        if (!ours && page->webChannel() != nullptr) page->setWebChannel(nullptr);
    });
    page_ = page;
    origin_ = origin;

    QWebEngineScript script;
    script.setName(QStringLiteral("tavimor-native"));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
    installed_ = true;
    return {};
}

QJsonObject NativeBridge::call(const QString& name, const QJsonArray& args) {
    QJsonObject out;
    if (page_ == nullptr || !sameOrigin(page_->url(), origin_)) {
        log::warn("[app] binding {} refused: the page shows another origin", name.toStdString());
        out.insert(QStringLiteral("error"), QStringLiteral("refused"));
        return out;
    }
    auto it = handlers_.find(name.toStdString());
    if (it == handlers_.end()) {
        out.insert(QStringLiteral("error"), QStringLiteral("unknown binding"));
        return out;
    }
    BindingAnswer a = it->second(args);
    if (a.error) {
        out.insert(QStringLiteral("error"), QString::fromStdString(*a.error));
    } else {
        out.insert(QStringLiteral("value"), a.value);
    }
    return out;
}

void callPageFunction(QWebEnginePage* page, std::string_view function, const QJsonArray& args) {
    if (page == nullptr) return;
    QByteArray json = QJsonDocument(args).toJson(QJsonDocument::Compact);
    // The array's brackets become the call's parentheses.
    std::string list(json.constData() + 1, static_cast<std::size_t>(json.size() - 2));
    page->runJavaScript(QString::fromStdString(pageCallScript(function, list)), QWebEngineScript::MainWorld);
}

QString argText(const QJsonArray& args, qsizetype i) {
    return i < args.size() && args.at(i).isString() ? args.at(i).toString() : QString();
}

bool argBool(const QJsonArray& args, qsizetype i) {
    return i < args.size() && args.at(i).isBool() && args.at(i).toBool();
}

}  // namespace corvantis::app
