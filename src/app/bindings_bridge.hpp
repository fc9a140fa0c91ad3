// Native functions for the page ("bindings"): each is a global function of the page, present
// before the page's own scripts run, that returns a promise. Arguments arrive as a JSON array; a
// result resolves the promise with its JSON value, an error rejects it with the error's text as a
// plain string. Carried by one QWebChannel object; web/native.js turns it into the named functions.
// Calls arrive on the window thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

class QWebEnginePage;

namespace corvantis::app {

struct BindingAnswer {
    QJsonValue value;
    std::optional<std::string> error;

    static BindingAnswer of(QJsonValue v) { return {std::move(v), std::nullopt}; }
    static BindingAnswer failed(const Error& e) { return {QJsonValue(), e.text()}; }
};

class NativeBridge : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<BindingAnswer(const QJsonArray& args)>;

    explicit NativeBridge(QObject* parent = nullptr);

    // Adds a binding; a name bound twice is an error. Only before `install`.
    Status bind(std::string_view name, Handler handler);
    [[nodiscard]] std::vector<std::string> names() const;

    // Publishes the bindings to the page's documents of `origin` (scheme, host and port); a
    // document of any other origin gets no channel, and a call that still arrives while one is
    // shown is refused.
    Status install(QWebEnginePage* page, const QUrl& origin);

    // The one method the page side calls: {"value": ...} or {"error": "text"}.
    Q_INVOKABLE QJsonObject call(const QString& name, const QJsonArray& args);

private:
    std::map<std::string, Handler, std::less<>> handlers_;
    bool installed_ = false;
    QWebEnginePage* page_ = nullptr;
    QUrl origin_;
};

// Same scheme, host and port.
bool sameOrigin(const QUrl& a, const QUrl& b);

// Calls the page function `function` with `args` if the page defines it (never waits for it).
void callPageFunction(QWebEnginePage* page, std::string_view function, const QJsonArray& args);

// Argument readers: a missing or wrongly typed argument reads as empty text, false or null.
QString argText(const QJsonArray& args, qsizetype i);
bool argBool(const QJsonArray& args, qsizetype i);

}  // namespace corvantis::app
