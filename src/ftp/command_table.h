#pragma once
// The FTP commands this server serves, one row each: who may send it, what answers it and
// what HELP and FEAT say of it. The dispatch, HELP and FEAT all read this one table, so a
// command is added in one place.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ftp/server.h"

namespace tolvane::ftp {

// A handler that answers at once, and one that waits (on a transfer, the network or the pool).
using SyncHandler = std::string (Server::*)(Conn&, const std::string&);
using AsyncHandler = asio::awaitable<std::string> (Server::*)(std::shared_ptr<Conn>, std::string);

struct CommandRow {
    std::string_view word;
    std::variant<SyncHandler, AsyncHandler, const char*> answer;  // a handler or a fixed reply
    bool login = false;        // refused to a session that has not logged in
    bool data = false;         // moves bytes over a data connection
    bool writes = false;       // changes the tree: refused to an account without the right to write
    bool credentials = false;  // carries a user name or password: refused in clear text when TLS is required
    bool tls = false;          // served only when TLS is offered; unknown, and not listed, otherwise
    std::string_view help{};   // HELP's description
    std::string feature{};     // FEAT's line, without its leading space; empty when none
};

// Every command, in the order HELP and FEAT list them.
std::span<const CommandRow> commandTable();
// The row of an upper-case command word; nothing for a word the table does not know.
const CommandRow* findCommand(std::string_view word);
// The whole HELP and FEAT replies of a server that offers TLS or does not.
const std::string& helpReply(bool tls);
const std::string& featureReply(bool tls);

}  // namespace tolvane::ftp
