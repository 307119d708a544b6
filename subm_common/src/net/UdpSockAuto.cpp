// The self-reopening UDP socket: Open with its fall-back to the re-open worker, the re-open attempt,
// the forwarding of every operation to the inner socket, and the process-wide worker thread.
#include "net/UdpSockAuto.h"

#include <algorithm>

#include "core/StrUtils.h"
#include "core/Threads.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace Network {
namespace {

bool SameObject(const std::weak_ptr<UdpSockAuto>& a, const std::weak_ptr<UdpSockAuto>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// ReopenWorker

UdpSockAuto::ReopenWorker& UdpSockAuto::ReopenWorker::Instance() {
    // Leaked on purpose: the worker lives as long as the process and its thread is never joined at
    // exit, when the objects it would wait for may already be gone.
    static ReopenWorker* const instance = new ReopenWorker();
    return *instance;
}

UdpSockAuto::ReopenWorker::ReopenWorker(std::chrono::milliseconds interval) : interval_(interval) {
    list_.reserve(500);
    thread_ = std::thread([this] {
        os::MarkLibraryThread();
        Run();
    });
}

UdpSockAuto::ReopenWorker::~ReopenWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::vector<std::weak_ptr<UdpSockAuto>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(list_);
    }
}

void UdpSockAuto::ReopenWorker::Add(std::weak_ptr<UdpSockAuto> sock) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : list_)
        if (SameObject(entry, sock)) return;
    list_.push_back(std::move(sock));
}

void UdpSockAuto::ReopenWorker::SetInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interval_ = interval;
    }
    wake_.notify_all();
}

size_t UdpSockAuto::ReopenWorker::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
}

uint64_t UdpSockAuto::ReopenWorker::Passes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

void UdpSockAuto::ReopenWorker::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        size_t i = 0;
        while (i < list_.size()) {
            bool keep = false;
            {
                // The strong reference may turn out to be the last one: the object is then destroyed
                // here, on the worker thread, which its destructor allows.
                std::shared_ptr<UdpSockAuto> sock = list_[i].lock();
                keep = sock && !sock->TryOpen();
            }
            if (keep) {
                ++i;
            } else {
                // The last entry takes this place and is looked at next.
                list_[i] = std::move(list_.back());
                list_.pop_back();
            }
        }
        ++passes_;
        wake_.wait_for(lock, interval_);
    }
}

// ---------------------------------------------------------------------------------------------------
// UdpSockAuto

std::shared_ptr<IUdpSock> UdpSockAuto::Create(INetManager& mgr) {
    return std::make_shared<UdpSockAuto>(mgr);
}

UdpSockAuto::UdpSockAuto(INetManager& mgr)
    : log_(EnvironmentLog()), mgr_(&mgr), tag_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))) {
    prefix_ = Format(L"UdpSockAuto(%08X): ", tag_);
    if (log_ && log_->GetLoggingLevel() >= 2)
        logOn_ = log_->IsLogEnabled(L"NetManager") || log_->IsLogEnabled(L"UdpSockAuto");
    sendErrState_ = std::make_unique<ErrorState>(prefix_ + L"SendErrState");
    openErrState_ = std::make_unique<ErrorState>(prefix_ + L"OpenErrState");
    WriteLine(prefix_ + L"Socket created");
}

UdpSockAuto::~UdpSockAuto() {
    Close();
    WriteLine(Prefix() + L"Socket destroyed");
}

void UdpSockAuto::WriteLine(const std::wstring& line) {
    if (logOn_ && log_) log_->Write(line);
}

std::shared_ptr<IUdpSock> UdpSockAuto::Inner() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return inner_;
}

std::wstring UdpSockAuto::Prefix() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return prefix_;
}

INetManager* UdpSockAuto::GetNetManager() {
    std::shared_ptr<IUdpSock> inner = Inner();
    return inner ? inner->GetNetManager() : mgr_;
}

IUdpSock* UdpSockAuto::GetImpl() {
    return Inner().get();
}

ErrInfo UdpSockAuto::Open(const UdpSockInfo& info) {
    ErrInfo err(ERRINFO("Network::UdpSockAuto::Open"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reopenRequested_) return err.SetErrStr(Prefix() + L"Open() - Reopen already requested");
        if (Inner()) return err.SetErrStr(Prefix() + L"Open() - Socket already opened");

        const std::wstring prefix =
            Format(L"UdpSockAuto(%08X): RecvAddr=\"%ls\": ", tag_, info.LocalAddr.ToString().c_str());
        openErrState_->SetInfo(prefix + L"OpenErrState");
        sendErrState_->SetInfo(prefix + L"SendErrState");
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            prefix_ = prefix;
            settings_ = info;
        }

        std::shared_ptr<IUdpSock> sock = mgr_->CreateUdpSock();
        if (sock) {
            err = sock->Open(info);
        } else {
            err.SetErrStr(prefix + L"Open() - no socket from the manager");
        }
        openErrState_->SetState(err);
        if (err.IsOk()) {
            {
                std::lock_guard<std::mutex> state(stateMutex_);
                inner_ = std::move(sock);
            }
            WriteLine(prefix + L"Socket opened");
            return err;
        }
        WriteLine(Format(L"%ls UDP auto socket init auto due to open fault; Error: %ls", prefix.c_str(),
                         err.ToShortString().c_str()));
        reopenRequested_ = true;
    }
    // Registered outside the object's mutex: the worker takes its own mutex first and this one inside
    // it, so the opposite order here could deadlock. A Close in between cancels the request, and the
    // worker then drops the entry without an attempt.
    ReopenWorker::Instance().Add(weak_from_this());
    return err;
}

bool UdpSockAuto::TryOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reopenRequested_) return true;  // cancelled by Close
    if (Inner()) return true;

    UdpSockInfo info;
    std::wstring prefix;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        info = settings_;
        prefix = prefix_;
    }
    ErrInfo err(ERRINFO("Network::UdpSockAuto::Open"));
    std::shared_ptr<IUdpSock> sock = mgr_->CreateUdpSock();
    if (sock) {
        err = sock->Open(info);
    } else {
        err.SetErrStr(prefix + L"Open() - no socket from the manager");
    }
    openErrState_->SetState(err);
    WriteLine(
        Format(L"%ls UDP auto socket re-open attempt done, Result: %ls", prefix.c_str(), err.ToShortString().c_str()));
    // A failure leaves here unchecked when the open error state let it through (its first of a run,
    // or its first in a new minute), and is then logged as it is dropped; otherwise it was silenced.
    if (!err.IsOk()) return false;
    reopenRequested_ = false;
    std::lock_guard<std::mutex> state(stateMutex_);
    inner_ = std::move(sock);
    return true;
}

void UdpSockAuto::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    reopenRequested_ = false;
    std::shared_ptr<IUdpSock> inner;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        inner.swap(inner_);
    }
    if (!inner) return;
    inner->Close();
    inner.reset();
    WriteLine(Prefix() + L"Socket closed ");
}

ErrInfo UdpSockAuto::SetSendAddr(const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::UdpSockAuto::SetSendAddr"));
    std::shared_ptr<IUdpSock> inner = Inner();
    if (!inner) return err.SetErrStr(Prefix() + L"SetSendAddr() - socket not opened");
    WriteLine(
        Format(L"%ls UDP auto socket SetSendAddr: SendAddr = \"%ls\"", Prefix().c_str(), addr.ToString().c_str()));
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        settings_.SendAddr = addr;
    }
    return inner->SetSendAddr(addr);
}

ErrInfo UdpSockAuto::NotOpenForSend() {
    ErrInfo err(ERRINFO("Network::UdpSockAuto::Send"));
    err.SetErrStr(L"Send() - socket not opened");
    sendErrState_->SetState(err);
    return err;
}

ErrInfo UdpSockAuto::Send(std::unique_ptr<Packet> packet, const SockAddr& dest) {
    std::shared_ptr<IUdpSock> inner = Inner();
    if (!inner) return NotOpenForSend();
    ErrInfo ok(ERRINFO("Network::UdpSockAuto::Send"));
    sendErrState_->SetState(ok);
    return inner->Send(std::move(packet), dest);
}

ErrInfo UdpSockAuto::Send(std::shared_ptr<Packet> packet, const SockAddr& dest) {
    std::shared_ptr<IUdpSock> inner = Inner();
    if (!inner) return NotOpenForSend();
    ErrInfo ok(ERRINFO("Network::UdpSockAuto::Send"));
    sendErrState_->SetState(ok);
    return inner->Send(std::move(packet), dest);
}

ErrInfo UdpSockAuto::Send(const void* data, size_t len, const SockAddr& dest) {
    std::shared_ptr<IUdpSock> inner = Inner();
    if (!inner) return NotOpenForSend();
    ErrInfo ok(ERRINFO("Network::UdpSockAuto::Send"));
    sendErrState_->SetState(ok);
    return inner->Send(data, len, dest);
}

}  // namespace Network
