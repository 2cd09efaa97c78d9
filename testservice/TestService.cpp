#include "TestService.h"

#include "Certificates.h"

#include <httplib.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace ombrix::testservice {

// ---------------------------------------------------------------------------
// Recorded requests, feeds and answers

std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const {
    std::optional<QByteArray> joined;
    for (const auto &[fieldName, value] : headers) {
        if (fieldName.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (joined)
            joined->append(", ").append(value);
        else
            joined = value;
    }
    return joined;
}

void StreamFeed::push(const QByteArray &bytes) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::open || bytes.isEmpty())
            return;
        m_chunks.push_back(bytes);
    }
    m_changed.notify_all();
}

void StreamFeed::pushLine(const QByteArray &line) {
    push(line + '\n');
}

void StreamFeed::close() {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::open)
            m_state = State::closed;
    }
    m_changed.notify_all();
}

void StreamFeed::drop() {
    {
        std::lock_guard lock(m_mutex);
        m_state = State::dropped;
        m_chunks.clear();
    }
    m_changed.notify_all();
}

void StreamFeed::fillEndlessly() {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::open)
            m_state = State::endless;
    }
    m_changed.notify_all();
}

bool StreamFeed::isAttached() const {
    return m_attached;
}

bool StreamFeed::isFinished() const {
    return m_finished;
}

qint64 StreamFeed::bytesSent() const {
    return m_bytesSent;
}

Answer Answer::json(int status, const QByteArray &body) {
    Answer answer;
    answer.status = status;
    answer.body = body;
    if (status == 200)
        answer.headers.append({QByteArray("Cache-Control"), QByteArray("no-store")});
    return answer;
}

Answer Answer::bodiless(int status) {
    Answer answer;
    answer.status = status;
    answer.contentType.clear();
    return answer;
}

Answer Answer::redirect(const QByteArray &location, int status) {
    Answer answer = Answer::bodiless(status);
    answer.headers.append({QByteArray("Location"), location});
    return answer;
}

Answer Answer::dropped() {
    Answer answer;
    answer.dropConnection = true;
    return answer;
}

Answer Answer::streamed(std::shared_ptr<StreamFeed> feed, const QByteArray &contentType) {
    Answer answer;
    answer.stream = std::move(feed);
    answer.contentType = contentType;
    return answer;
}

Answer &Answer::withHeader(const QByteArray &name, const QByteArray &value) {
    headers.append({name, value});
    return *this;
}

Answer &Answer::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

// ---------------------------------------------------------------------------
// The service

namespace {

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_INET)
        return -1;
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

int peerPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_INET)
        return -1;
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// Breaks off the service's end of the connection from `clientPort` (both ends
// live in this process, so the socket is told apart by its two ports).
void breakConnection(int servicePort, int clientPort) {
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    while (dirent *entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(folder))
            continue;
        if (localPort(fd) == servicePort && peerPort(fd) == clientPort)
            shutdown(fd, SHUT_RDWR);
    }
    closedir(folder);
}

QByteArray bytes(const std::string &text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

std::string text(const QByteArray &bytes) {
    return std::string(bytes.constData(), size_t(bytes.size()));
}

struct Script {
    QList<Answer> answers; // in turn, the last repeats
    int next = 0;
    Handler handler;
};

} // namespace

struct TestService::Impl {
    httplib::SSLServer server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    int port = 0;

    mutable std::mutex mutex;
    std::map<QByteArray, Script> scripts; // "METHOD /path"
    Handler others;
    QList<RecordedRequest> log;
    std::set<int> clientPorts;
    std::atomic<bool> stopping{false};
    std::condition_variable stopped;

    explicit Impl(const ServerIdentity &identity) : server(identity.certificate, identity.key) {}

    static QByteArray key(const QByteArray &method, const QByteArray &path) { return method + ' ' + path; }

    RecordedRequest record(const httplib::Request &request) {
        RecordedRequest recorded;
        recorded.arrival = std::chrono::steady_clock::now();
        recorded.method = bytes(request.method);
        const auto target = bytes(request.target);
        const auto question = target.indexOf('?');
        recorded.path = question < 0 ? target : target.left(question);
        recorded.query = question < 0 ? QByteArray() : target.mid(question + 1);
        for (const auto &[name, value] : request.headers) {
            // The library adds these two itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            recorded.headers.append({bytes(name), bytes(value)});
        }
        recorded.body = bytes(request.body);
        recorded.clientPort = request.remote_port;
        if (request.ssl) {
            if (const char *name = SSL_get_servername(request.ssl, TLSEXT_NAMETYPE_host_name))
                recorded.serverName = name;
        }
        std::lock_guard lock(mutex);
        log.append(recorded);
        clientPorts.insert(request.remote_port);
        return recorded;
    }

    std::optional<Answer> choose(const RecordedRequest &request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto found = scripts.find(key(request.method, request.path));
            if (found == scripts.end()) {
                handler = others;
            } else if (found->second.handler) {
                handler = found->second.handler;
            } else if (!found->second.answers.isEmpty()) {
                Script &script = found->second;
                const int index = std::min<int>(script.next, int(script.answers.size()) - 1);
                script.next = index + 1;
                return script.answers[index];
            }
        }
        if (handler)
            return handler(request);
        return std::nullopt;
    }

    // Waits `delay`, or less when the service stops; false when it stops.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        return !stopped.wait_for(lock, delay, [this] { return stopping.load(); });
    }

    void serve(const httplib::Request &request, httplib::Response &response) {
        const RecordedRequest recorded = record(request);
        // Answers are never compressed: a compressed stream would hold back small
        // chunks. (The request object is the library's own, not a constant.)
        const_cast<httplib::Request &>(request).headers.erase("Accept-Encoding");
        std::optional<Answer> chosen = choose(recorded);
        if (!chosen) {
            response.status = 404;
            response.set_content(R"({"error":{"code":"not_found"}})", "application/json");
            return;
        }
        const Answer answer = std::move(*chosen);
        if (answer.delay.count() > 0)
            pause(answer.delay);
        if (stopping || answer.dropConnection) {
            breakConnection(port, request.remote_port);
            response.status = 500;
            return;
        }
        response.status = answer.status;
        for (const auto &[name, value] : answer.headers)
            response.set_header(text(name), text(value));
        if (answer.stream) {
            streamFrom(answer.stream, response, answer.contentType);
        } else if (!answer.body.isEmpty() || !answer.contentType.isEmpty()) {
            response.set_content(text(answer.body), text(answer.contentType));
        }
    }

    void streamFrom(std::shared_ptr<StreamFeed> feed, httplib::Response &response, const QByteArray &contentType) {
        feed->m_attached = true;
        response.set_chunked_content_provider(
            text(contentType),
            [this, feed](size_t, httplib::DataSink &sink) { return feedChunk(*feed, sink); },
            [feed](bool) { feed->m_finished = true; });
    }

    // Writes the feed's next chunk; false ends the answer without a clean end.
    bool feedChunk(StreamFeed &feed, httplib::DataSink &sink) {
        static const QByteArray filler(64 * 1024, 'x');
        std::unique_lock lock(feed.m_mutex);
        for (;;) {
            if (stopping)
                return false;
            if (!feed.m_chunks.empty()) {
                const QByteArray chunk = feed.m_chunks.front();
                feed.m_chunks.pop_front();
                lock.unlock();
                if (!sink.write(chunk.constData(), size_t(chunk.size())))
                    return false;
                feed.m_bytesSent += chunk.size();
                return true;
            }
            switch (feed.m_state) {
            case StreamFeed::State::dropped:
                return false;
            case StreamFeed::State::closed:
                lock.unlock();
                sink.done();
                return true;
            case StreamFeed::State::endless:
                lock.unlock();
                if (!sink.write(filler.constData(), size_t(filler.size())))
                    return false;
                feed.m_bytesSent += filler.size();
                return true;
            case StreamFeed::State::open:
                break;
            }
            feed.m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
};

TestService::TestService() : TestService(Options{}) {}

TestService::TestService(Options options) {
    const auto identity = Certificates::instance().serverIdentity(text(options.certificateHost));
    d = std::make_unique<Impl>(identity);
    if (!d->server.is_valid())
        throw std::runtime_error("the test service could not be set up");
    d->server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Small answers and stream lines go out at once (no Nagle delay), as a real service would send them.
    d->server.set_tcp_nodelay(true);
    d->server.set_keep_alive_timeout(2);
    d->server.set_read_timeout(2);
    d->server.set_write_timeout(5);
    const auto serve = [impl = d.get()](const httplib::Request &request, httplib::Response &response) {
        impl->serve(request, response);
    };
    const char *any = R"(.*)";
    d->server.Get(any, serve);
    d->server.Post(any, serve);
    d->server.Put(any, serve);
    d->server.Patch(any, serve);
    d->server.Delete(any, serve);
    d->server.Options(any, serve);
    d->port = d->server.bind_to_any_port("127.0.0.1");
    if (d->port <= 0)
        throw std::runtime_error("the test service found no port");
    m_port = quint16(d->port);
    d->thread = std::thread([impl = d.get()] {
        impl->server.listen_after_bind();
        impl->listenEnded = true;
    });
    // The server's stop() does nothing until its accept loop runs, so a service
    // destroyed at once would otherwise leave that loop running for ever: return
    // only once it listens.
    while (!d->server.is_running() && !d->listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!d->server.is_running()) {
        d->thread.join();
        throw std::runtime_error("the test service could not listen");
    }
}

TestService::~TestService() {
    d->stopping = true;
    d->stopped.notify_all();
    std::set<int> clientPorts;
    {
        std::lock_guard lock(d->mutex);
        clientPorts = d->clientPorts;
    }
    // Idle kept-alive connections would hold the server's threads for seconds.
    for (const int clientPort : clientPorts)
        breakConnection(d->port, clientPort);
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString TestService::caFile() const {
    return QString::fromStdString(Certificates::instance().caFile());
}

QString TestService::origin() {
    return QStringLiteral("https://") + QLatin1String(host);
}

QUrl TestService::url(const QString &pathAndQuery) {
    return QUrl(origin() + pathAndQuery);
}

void TestService::answer(const QByteArray &method, const QByteArray &path, Answer answer) {
    answerInTurn(method, path, {std::move(answer)});
}

void TestService::answerInTurn(const QByteArray &method, const QByteArray &path, QList<Answer> answers) {
    std::lock_guard lock(d->mutex);
    d->scripts[Impl::key(method, path)] = Script{std::move(answers), 0, {}};
}

void TestService::handle(const QByteArray &method, const QByteArray &path, Handler handler) {
    std::lock_guard lock(d->mutex);
    d->scripts[Impl::key(method, path)] = Script{{}, 0, std::move(handler)};
}

void TestService::handleOthers(Handler handler) {
    std::lock_guard lock(d->mutex);
    d->others = std::move(handler);
}

void TestService::clearScripts() {
    std::lock_guard lock(d->mutex);
    d->scripts.clear();
    d->others = nullptr;
}

QList<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(d->mutex);
    return d->log;
}

QList<RecordedRequest> TestService::requests(const QByteArray &method, const QByteArray &path) const {
    QList<RecordedRequest> matching;
    for (const auto &request : requests()) {
        if (request.method == method && request.path == path)
            matching.append(request);
    }
    return matching;
}

int TestService::requestCount(const QByteArray &method, const QByteArray &path) const {
    return int(requests(method, path).size());
}

void TestService::clearRequests() {
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

QMap<QByteArray, QByteArray> TestService::clientEnvironment() const {
    return {
        {"OMBRIX_CONNECT_TO", "127.0.0.1:" + QByteArray::number(m_port)},
        {"OMBRIX_CA_FILE", caFile().toLocal8Bit()},
    };
}

std::unique_ptr<http::QtHttpClient> TestService::makeClient() const {
    const auto environment = clientEnvironment();
    return std::make_unique<http::QtHttpClient>(http::QtHttpClient::parseOptions(
        environment.value("OMBRIX_CONNECT_TO"), environment.value("OMBRIX_CA_FILE")));
}

ClientEnvironmentGuard::ClientEnvironmentGuard(const TestService &service) {
    const auto environment = service.clientEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it) {
        m_saved.insert(it.key(), qEnvironmentVariableIsSet(it.key().constData())
                                     ? std::optional<QByteArray>(qgetenv(it.key().constData()))
                                     : std::nullopt);
        qputenv(it.key().constData(), it.value());
    }
}

ClientEnvironmentGuard::~ClientEnvironmentGuard() {
    for (auto it = m_saved.begin(); it != m_saved.end(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

} // namespace ombrix::testservice
