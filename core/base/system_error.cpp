/*
 * Turns a std::error_code into fixed wording by a linear search of a constant table. The category
 * is first reduced to a small enum by its name; that enum and the numeric value together form the
 * key, and the first matching row wins. A code without a row still gets a text, built from its
 * number, so the result is never empty. There is no mutable state here, so calls from several
 * threads do not disturb each other.
 */
#include "core/base/system_error.hpp"

#include <netdb.h>

#include <cerrno>
#include <string_view>

namespace olvex {

namespace {

// Which table a category's values are looked up in.
enum class Space { Errno, Netdb, Addrinfo, Misc, SslStream, Other };

// The match is on the exact spelling of name(). A category with another name becomes Other, for
// which the table has no rows, so its value can never borrow an errno text by coincidence.
Space space_of(const std::error_category& category) {
    const std::string_view name = category.name();
    // On POSIX the system category's values are errno values, as the generic category's are.
    if (name == "generic" || name == "system") return Space::Errno;
    // Asio's categories must stay apart because their small numbers overlap: 1 is HOST_NOT_FOUND
    // in netdb, "already open" in misc and a missing TLS ending in ssl.stream.
    if (name == "asio.netdb") return Space::Netdb;
    if (name == "asio.addrinfo") return Space::Addrinfo;
    if (name == "asio.misc") return Space::Misc;
    if (name == "asio.ssl.stream") return Space::SslStream;
    // Supporting a further category takes an enumerator, a name test above and rows in the table;
    // without the rows its codes still end in the numeric fallback.
    return Space::Other;
}

// One row of the lookup. The pair of space and value should be unique: a second row with the same
// pair would compile, but the search would never reach it.
struct Entry {
    Space space;
    int value;
    // Views a string literal, which lives as long as the program, so the table owns no memory.
    std::string_view text;
};

// Lower case, no final period: the text follows "{context}: ". Three errno texts keep the
// capitalised wording these messages have always shown.
constexpr Entry table[] = {
    // Files.
    {Space::Errno, ENOENT, "No such file or directory"},
    {Space::Errno, EISDIR, "Is a directory"},
    {Space::Errno, EBADF, "Bad file descriptor"},
    {Space::Errno, EPERM, "operation not permitted"},
    {Space::Errno, EACCES, "permission denied"},
    {Space::Errno, EEXIST, "the file already exists"},
    {Space::Errno, ENOTDIR, "not a directory"},
    {Space::Errno, ENOTEMPTY, "the directory is not empty"},
    {Space::Errno, ENOSPC, "no space left on the device"},
    {Space::Errno, EDQUOT, "the disk quota is exceeded"},
    {Space::Errno, EROFS, "the file system is read-only"},
    {Space::Errno, EFBIG, "the file is too large"},
    {Space::Errno, ENAMETOOLONG, "the file name is too long"},
    {Space::Errno, ELOOP, "too many levels of symbolic links"},
    {Space::Errno, EXDEV, "the link would cross file systems"},
    {Space::Errno, EBUSY, "the device or resource is busy"},
    {Space::Errno, ETXTBSY, "the file is busy"},
    {Space::Errno, EMFILE, "too many open files"},
    {Space::Errno, ENFILE, "too many open files in the system"},
    {Space::Errno, ESPIPE, "the file cannot seek"},
    {Space::Errno, EIO, "input/output error"},
    // Anything.
    {Space::Errno, EINVAL, "invalid argument"},
    {Space::Errno, ENOMEM, "out of memory"},
    {Space::Errno, EAGAIN, "resource temporarily unavailable"},
    {Space::Errno, EINTR, "interrupted system call"},
    {Space::Errno, ECANCELED, "the operation was cancelled"},
    {Space::Errno, EOPNOTSUPP, "the operation is not supported"},
    {Space::Errno, ENOSYS, "the function is not implemented"},
    // Connections.
    {Space::Errno, ECONNREFUSED, "connection refused"},
    {Space::Errno, ECONNRESET, "connection reset by the server"},
    {Space::Errno, ECONNABORTED, "the connection was aborted"},
    {Space::Errno, EPIPE, "broken pipe"},
    {Space::Errno, ETIMEDOUT, "the connection timed out"},
    {Space::Errno, ENOTCONN, "not connected"},
    {Space::Errno, EISCONN, "already connected"},
    {Space::Errno, ESHUTDOWN, "the connection was shut down"},
    {Space::Errno, EALREADY, "an operation is already in progress"},
    {Space::Errno, EINPROGRESS, "the operation is in progress"},
    {Space::Errno, ENETUNREACH, "the network is unreachable"},
    {Space::Errno, ENETDOWN, "the network is down"},
    {Space::Errno, ENETRESET, "the network dropped the connection"},
    {Space::Errno, EHOSTUNREACH, "no route to the host"},
    {Space::Errno, EHOSTDOWN, "the host is down"},
    {Space::Errno, EADDRINUSE, "the address is already in use"},
    {Space::Errno, EADDRNOTAVAIL, "the address is not available"},
    {Space::Errno, EAFNOSUPPORT, "the address family is not supported"},
    {Space::Errno, EPROTO, "protocol error"},
    {Space::Errno, EMSGSIZE, "the message is too long"},
    {Space::Errno, ENOBUFS, "no buffer space available"},
    // Asio's resolver: h_errno values, and getaddrinfo's that have no errno counterpart.
    {Space::Netdb, HOST_NOT_FOUND, "the host name could not be resolved"},
    {Space::Netdb, TRY_AGAIN, "the host name could not be resolved for now; try again later"},
    {Space::Netdb, NO_RECOVERY, "the name server failed"},
    {Space::Netdb, NO_DATA, "the host name has no address"},
    {Space::Addrinfo, EAI_SERVICE, "the service is not known"},
    {Space::Addrinfo, EAI_SOCKTYPE, "the socket type is not supported"},
    // Asio's own (asio::error::misc_errors).
    {Space::Misc, 1, "already open"},
    {Space::Misc, 2, "the server closed the connection"},
    {Space::Misc, 3, "not found"},
    {Space::Misc, 4, "the descriptor does not fit into the select set"},
    // Asio's TLS stream (asio::ssl::error::stream_errors).
    {Space::SslStream, 1, "the server closed the connection without ending TLS"},
    {Space::SslStream, 2, "the TLS library failed with an unspecified system error"},
    {Space::SslStream, 3, "the TLS library gave an unexpected result"},
};

}  // namespace

// Zero gets no special treatment: a cleared code of the system category gives "system error 0", so
// ask only about a code that is set.
std::string system_error_text(const std::error_code& ec) {
    const Space space = space_of(ec.category());
    // Both parts have to match. For asio.misc with value 2, the ENOENT row has the same number but
    // another space, so the search goes on to "the server closed the connection".
    for (const auto& e : table)
        if (e.space == space && e.value == ec.value()) return std::string(e.text);
    if (space == Space::Errno) return "system error " + std::to_string(ec.value());
    // Reached by unknown categories and by known Asio ones whose value has no row: value 7 of
    // asio.ssl.stream gives "asio.ssl.stream error 7".
    return std::string(ec.category().name()) + " error " + std::to_string(ec.value());
}

}  // namespace olvex
