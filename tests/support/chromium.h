#pragma once

// Debian's headless Chromium as an independent peer, driven over the DevTools protocol on a pipe
// (JSON messages ended by NUL, the browser reading fd 3 and writing fd 4). Everything it keeps
// lives in a folder of its own; it dies with the test process.

#include "child_process.h"

#include <nlohmann/json.hpp>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tn::test {

class Chromium {
public:
    static constexpr const char* kPageOrigin = "http://127.0.0.1:9/";

    using json = nlohmann::json;
    // Called on the protocol's reader thread with the binding's name and payload.
    using BindingHandler = std::function<void(const std::string& name, const std::string& payload)>;

    Chromium() : dir_("tn-chromium")
    {
        const char* exe = std::getenv("TN_CHROMIUM");
        const std::string program = exe && *exe ? exe : "/usr/bin/chromium";
        if (!isExecutable(program))
            throw std::runtime_error(program + " not found: the browser tests need Debian's chromium package");
        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const std::string home = dir_.folder("home");
        ChildProcess::Options o;
        o.argv = {program, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                  // A microphone that needs no device and no prompt: see openPage().
                  "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                  "--user-data-dir=" + dir_.folder("profile"), "--remote-debugging-pipe", "about:blank"};
        o.env = environmentWith({{"HOME", home},
                                 {"XDG_CONFIG_HOME", dir_.folder("config")},
                                 {"XDG_CACHE_HOME", dir_.folder("cache")},
                                 {"XDG_DATA_HOME", dir_.folder("data")},
                                 {"XDG_RUNTIME_DIR", dir_.folder("runtime")}});
        o.fds = {{toBrowser[0], 3}, {fromBrowser[1], 4}};
        try {
            process_ = std::make_unique<ChildProcess>(std::move(o));
        } catch (...) {
            for (int fd : {toBrowser[0], toBrowser[1], fromBrowser[0], fromBrowser[1]})
                ::close(fd);
            throw;
        }
        out_ = toBrowser[1];
        in_ = fromBrowser[0];
        reader_ = std::thread([this] { read(); });
    }

    ~Chromium()
    {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        process_->kill(SIGKILL);
        process_->reap();
        if (reader_.joinable())
            reader_.join();
        ::close(in_);
        ::close(out_);
        process_.reset();
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Set before pages are opened; every page gets the bindings named in bindings().
    void onBinding(BindingHandler handler)
    {
        std::lock_guard lock(m_);
        binding_ = std::move(handler);
    }

    // A method call whose answer nobody waits for (from the reader thread, which cannot wait for itself).
    void post(const std::string& method, json params, const std::string& session)
    {
        int id;
        {
            std::lock_guard lock(m_);
            id = ++lastId_;
            ignored_.insert(id);
        }
        json message{{"id", id}, {"method", method}, {"params", std::move(params)}, {"sessionId", session}};
        write(message.dump() + '\0');
    }

    // A method call; returns its result or throws with the error and the browser's last output.
    json call(const std::string& method, json params = json::object(), const std::string& session = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_);
        const int id = ++lastId_;
        json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty())
            message["sessionId"] = session;
        lock.unlock();
        if (!write(message.dump() + '\0'))
            throw std::runtime_error("chromium's pipe closed while sending " + method + "\n" + output());
        lock.lock();
        if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) || ended_; })) {
            lock.unlock();
            throw std::runtime_error(method + ": no answer from chromium within " + std::to_string(timeout.count())
                                     + " ms\n" + output());
        }
        if (!replies_.count(id)) {
            lock.unlock();
            throw std::runtime_error(method + ": chromium went away\n" + output());
        }
        json reply = std::move(replies_[id]);
        replies_.erase(id);
        lock.unlock();
        if (reply.contains("error"))
            throw std::runtime_error(method + " failed: " + reply["error"].dump());
        return reply.value("result", json::object());
    }

    // Opens a page with the binding `binding` and returns its session. The page is served by the
    // browser's own request interception at http://127.0.0.1:9/, so it is a secure context that
    // may ask for the (fake) microphone: a page with that permission offers every local address as
    // a candidate, loopback included, where a blank page offers only the default route's, and a
    // private network namespace has no default route.
    std::string openPage(const std::string& binding = "tnEvent")
    {
        const std::string target = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        const std::string session
            = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        call("Runtime.enable", json::object(), session);
        call("Runtime.addBinding", {{"name", binding}}, session);
        call("Page.enable", json::object(), session);
        call("Log.enable", json::object(), session);
        // What a user would allow a voice page: its microphone, and its room server on this machine.
        call("Browser.grantPermissions",
             {{"origin", std::string(kPageOrigin).substr(0, std::string(kPageOrigin).size() - 1)},
              {"permissions", json::array({"audioCapture", "loopbackNetwork"})}});
        call("Fetch.enable", {{"patterns", json::array({json{{"urlPattern", std::string(kPageOrigin) + "*"}}})}},
             session);
        const std::string url = std::string(kPageOrigin) + "voice.html";
        call("Page.navigate", {{"url", url}}, session);
        // A late load event of the blank page could come first: the page must also say where it is.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int seen = 1;; ++seen) {
            {
                std::unique_lock lock(m_);
                if (!cv_.wait_until(lock, deadline, [&] { return loads_[session] >= seen || ended_; })
                    || loads_[session] < seen) {
                    lock.unlock();
                    throw std::runtime_error("the page did not load\n" + output());
                }
            }
            if (evaluate(session, "location.href") == url)
                break;
        }
        return session;
    }

    // Runs `expression` in the page, awaiting a promise; returns its value or throws with the exception's text.
    json evaluate(const std::string& session, const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        const json r
            = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                   session, timeout);
        if (r.contains("exceptionDetails")) {
            const json& d = r["exceptionDetails"];
            std::string what = d.value("text", "exception");
            if (d.contains("exception") && d["exception"].contains("description"))
                what += ": " + d["exception"]["description"].get<std::string>();
            throw std::runtime_error("page: " + what);
        }
        return r["result"].value("value", json());
    }

    // The page's console lines and uncaught exceptions so far, and the browser's own output.
    std::string output() const
    {
        std::string text;
        {
            std::lock_guard lock(m_);
            for (const auto& l : console_)
                text += "console: " + l + "\n";
        }
        // Without the complaints about the missing D-Bus, which say nothing about the test.
        for (const auto& l : process_->lines())
            if (l.find(":ERROR:dbus/") == std::string::npos)
                text += l + "\n";
        return text;
    }

private:
    // Whole messages only: the writes of two threads must not interleave.
    bool write(const std::string& text)
    {
        std::lock_guard lock(write_m_);
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void read()
    {
        std::string buffer;
        std::vector<char> chunk(1 << 16);
        for (;;) {
            pollfd p{in_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                std::lock_guard lock(m_);
                if (stop_)
                    break;
                continue;
            }
            const ssize_t n = ::read(in_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk.data(), static_cast<size_t>(n));
            for (size_t end; (end = buffer.find('\0')) != std::string::npos;) {
                handle(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
        }
        std::lock_guard lock(m_);
        ended_ = true;
        cv_.notify_all();
    }

    void handle(const std::string& text)
    {
        json message = json::parse(text, nullptr, false);
        if (!message.is_object())
            return;
        if (message.contains("id")) {
            std::lock_guard lock(m_);
            const int id = message["id"].get<int>();
            if (ignored_.erase(id) == 0)
                replies_[id] = std::move(message);
            cv_.notify_all();
            return;
        }
        const std::string method = message.value("method", "");
        const json& params = message.contains("params") ? message["params"] : json::object();
        const std::string session = message.value("sessionId", "");
        if (method == "Fetch.requestPaused") {
            // The page itself: an empty document; the tests put their script in it afterwards.
            static const std::string body
                = "PCFkb2N0eXBlIGh0bWw+PHRpdGxlPnRuPC90aXRsZT4="; // <!doctype html><title>tn</title>
            post("Fetch.fulfillRequest",
                 {{"requestId", params.value("requestId", "")},
                  {"responseCode", 200},
                  {"responseHeaders", json::array({json{{"name", "Content-Type"}, {"value", "text/html"}}})},
                  {"body", body}},
                 session);
        } else if (method == "Page.loadEventFired") {
            std::lock_guard lock(m_);
            ++loads_[session];
            cv_.notify_all();
        } else if (method == "Runtime.bindingCalled") {
            BindingHandler handler;
            {
                std::lock_guard lock(m_);
                handler = binding_;
            }
            if (handler)
                handler(params.value("name", ""), params.value("payload", ""));
        } else if (method == "Runtime.consoleAPICalled") {
            std::string line = params.value("type", "log") + ":";
            for (const auto& arg : params.value("args", json::array()))
                line += " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", "?"));
            std::lock_guard lock(m_);
            console_.push_back(line);
        } else if (method == "Log.entryAdded") {
            const json entry = params.value("entry", json::object());
            std::lock_guard lock(m_);
            console_.push_back("log: " + entry.value("level", "") + " " + entry.value("text", "") + " "
                               + entry.value("url", ""));
        } else if (method == "Runtime.exceptionThrown") {
            std::lock_guard lock(m_);
            console_.push_back("exception: " + params.value("exceptionDetails", json::object()).dump());
        } else if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") {
            std::lock_guard lock(m_);
            console_.push_back("page crashed");
        }
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int out_ = -1;
    int in_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<int, json> replies_;
    std::set<int> ignored_;
    std::map<std::string, int> loads_;
    std::mutex write_m_;
    std::vector<std::string> console_;
    BindingHandler binding_;
    int lastId_ = 0;
    bool ended_ = false;
    bool stop_ = false;
};

} // namespace tn::test
