// One HTTP connection. It goes: idle (waiting for the first byte of a request) -> reading
// (header, then the body when a route wants it) -> handling (on a worker, while a background
// read notices the client leaving) -> writing -> idle again or closed. All of a session's
// members are touched on its strand only; the worker sees the request it was handed and the
// session's immutable parts.
#pragma once

#include "service/web/server_impl.h"

namespace velqor::web {

struct Server::Impl::Session : std::enable_shared_from_this<Session> {
    enum class Phase { kIdle, kReading, kHandling, kWriting };
    // What follows a written answer.
    enum class After { kNone, kNext, kLinger };

    Impl* srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<detail::ArrivingBody>> parser;
    std::string remote;
    std::string peer;      // the key of the peer's address: its connection share
    bool trusted = false;  // the peer is a trusted proxy
    std::string client;    // the key of the current request's share of the body budget
    // The header's and the body's bounds follow the server's clock (see ReadBy).
    Clock::TimePoint body_started;
    // The body's progress window: when it began, and what had arrived then.
    Clock::TimePoint window_started;
    size_t window_mark = 0;
    // The body's bounds cancel the pending read rather than close the socket, so that a late
    // body is answered 408 before its connection closes. body_reads tells a stale expiry of
    // the real clock's timer from the current one.
    asio::steady_timer body_timer;
    uint64_t body_reads = 0;
    bool body_late = false;  // a bound cancelled the pending body read
    Clock::TimePoint header_deadline;
    uint64_t read_alarm = 0;  // the clock's alarm bounding the pending read; 0: none
    uint64_t read_bound = 0;  // which bound is current: an alarm of an earlier one is ignored
    // The connection's context: ends when it closes or its client goes away.
    Context ctx;
    CancelFunc cancel;
    Phase phase = Phase::kIdle;
    After after = After::kNone;
    bool first = true;
    bool closed = false;
    bool idle_listed = false;  // in srv->idle_sessions, waiting for a next request
    Budget::Charge connection;  // of the peer's connection share; under sessions_mu
    bool watching = false;     // the background read is pending
    bool gone = false;         // the client ended its side
    bool input_left = false;   // bytes of this request stay unread
    BodyHold hold;             // the body being read

    Session(Impl* s, tcp::socket sock);

    // Waits for the first byte of the next request.
    void WaitRequest();

    void ReadHeader();

    // Arms the manual clock's alarm for the pending read: when `at` passes, `fire` runs on the
    // connection's strand (after the read has started), unless the bound was dropped since.
    // False when the clock has no alarms (the real clock): the caller then arms a timer.
    bool AlarmAt(Clock::TimePoint at, void (*fire)(Session&));

    // Bounds the read about to start by `at` on the server's clock. A clock that moves only when
    // told (a test's) fires an alarm that cancels the read, which then ends as a timed-out one;
    // the real clock leaves it to the stream's own timer.
    void ReadBy(Clock::TimePoint at);
    // Bounds the body read about to start by `at`, as ReadBy does, but a bound that passes
    // cancels the read and marks the body late, so that it is answered 408 before the close
    // (the stream's own timer would close the socket).
    void BodyBy(Clock::TimePoint at);
    static void MarkLate(Session& s);
    // The pending read's bound is over (the read ended, or another bound follows).
    void DropReadAlarm();

    // True when the read failed and the failure was dealt with.
    bool ReadFailed(beast::error_code ec);

    // Whose share of the body budget the request is charged to: behind a trusted proxy, the
    // client it names. In X-Forwarded-For each proxy appends the address it was reached from,
    // so the last address that is not a trusted proxy is the one no client could choose.
    std::string ShareKey() const;

    void OnHeader(beast::error_code ec);

    // The body's time runs from its header: the grace, and a second more per min-rate bytes
    // that have arrived (saturating).
    Clock::TimePoint BodyDeadline() const;

    // Runs again after every read that took bytes.
    void ReadBody();

    void OnBody(beast::error_code ec);

    // `arrived`: when the request was read whole; its deadline runs from then.
    void Dispatch(std::optional<Clock::TimePoint> arrived = std::nullopt);

    // Reads while the handler runs, so that a client going away ends the request's context.
    // Bytes of a next request are kept for it.
    void Watch();

    void OnWatch(beast::error_code ec, size_t n);

    // On a worker thread.
    void Handle(Job& job);

    void Write(std::shared_ptr<http::response<http::string_body>> res);

    void OnWrite(beast::error_code ec, bool keep_alive);

    void Next();

    void Linger();

    void Drain(std::shared_ptr<std::array<char, 4096>> scratch);

    void Reject(unsigned status, const char* text);

    // To make room at the bound: unless a request came meanwhile.
    void CloseIfStillIdle();

    // At a stop and when keep-alive is turned off.
    void CloseIfIdle();
    // When a stop's grace has passed.
    void CloseUnlessAnswering();

    void Close();
};

}  // namespace velqor::web
