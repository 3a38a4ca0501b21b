/*
 * Turns errno and getaddrinfo failures into Win32 or Windows Sockets numbers, keeps a last error
 * for each thread, and gives the Japanese text of a number. An errno value is looked up in one
 * shared table, and the function called decides whether the file or the socket column is returned.
 * Of the mapping functions only SetLastErrorFromErrno stores its result; a socket caller that
 * wants its number kept passes it to SetLastError itself. The tables are constant and the last
 * error is thread-local, so the lookups need no lock.
 */
#include "platform/error/error.h"

#include <netdb.h>

#include <cerrno>

namespace platform {

namespace {
// Starts at 0 (ERROR_SUCCESS) in each new thread. A failure stored by one thread is invisible to
// another, so a worker's error has to be handed over by value if a different thread is to report
// it.
thread_local DWORD t_last_error = 0;

// One errno value with its number for each family of callers. Both columns sit in one row so that
// a new errno value cannot be added for files and forgotten for sockets. The mapping runs one way:
// several errno values share a number, for example EAGAIN and EPIPE both give ERROR_NO_DATA, so
// the errno value cannot be recovered from the result.
struct ErrnoMap {
  // The lookup key. It must be unique among the rows, since the search stops at the first match.
  int err;
  DWORD win32;
  // 0 appears only in the row for errno 0, and WsaFromErrno treats it as no number rather than as
  // success.
  DWORD wsa;
};

// The one table from errno to the Win32 and Windows Sockets numbers.
constexpr ErrnoMap kErrnoMap[] = {
    {0, ERROR_SUCCESS, 0},
    {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
    {ENOENT, ERROR_FILE_NOT_FOUND, WSAEINVAL},
    {ESRCH, ERROR_INVALID_HANDLE, WSAEINVAL},
    {EINTR, ERROR_OPERATION_ABORTED, WSAEINTR},
    {EIO, ERROR_GEN_FAILURE, WSAENETDOWN},
    {ENXIO, ERROR_FILE_NOT_FOUND, WSAEINVAL},
    {E2BIG, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT, WSAEINVAL},
    {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
    {ECHILD, ERROR_WAIT_NO_CHILDREN, WSAEINVAL},
    {EAGAIN, ERROR_NO_DATA, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
    {EFAULT, ERROR_NOACCESS, WSAEFAULT},
    {EBUSY, ERROR_BUSY, WSAEINPROGRESS},
    {EEXIST, ERROR_ALREADY_EXISTS, WSAEADDRINUSE},
    {EXDEV, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {ENODEV, ERROR_BAD_DEVICE, WSAENETDOWN},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, WSAEINVAL},
    {EISDIR, ERROR_ACCESS_DENIED, WSAEINVAL},
    {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {ETXTBSY, ERROR_SHARING_VIOLATION, WSAEINVAL},
    {EFBIG, ERROR_DISK_FULL, WSAEMSGSIZE},
    {ENOSPC, ERROR_DISK_FULL, WSAENOBUFS},
    {ESPIPE, ERROR_NEGATIVE_SEEK, WSAEINVAL},
    {EROFS, ERROR_ACCESS_DENIED, WSAEACCES},
    {EMLINK, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EPIPE, ERROR_NO_DATA, WSAESHUTDOWN},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
    {ENOSYS, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, WSAEINVAL},
    {ELOOP, ERROR_BAD_PATHNAME, WSAELOOP},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW, WSAEINVAL},
    {EDEADLK, ERROR_LOCK_VIOLATION, WSAEINVAL},
    {ENOTSOCK, ERROR_INVALID_HANDLE, WSAENOTSOCK},
    {EDESTADDRREQ, ERROR_INVALID_PARAMETER, WSAEDESTADDRREQ},
    {EMSGSIZE, ERROR_MORE_DATA, WSAEMSGSIZE},
    {EPROTOTYPE, ERROR_NOT_SUPPORTED, WSAEPROTOTYPE},
    {ENOPROTOOPT, ERROR_NOT_SUPPORTED, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, ERROR_NOT_SUPPORTED, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, ERROR_NOT_SUPPORTED, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, ERROR_NOT_SUPPORTED, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, ERROR_NOT_SUPPORTED, WSAEAFNOSUPPORT},
    {EADDRINUSE, ERROR_ALREADY_EXISTS, WSAEADDRINUSE},
    {EADDRNOTAVAIL, ERROR_BAD_NETPATH, WSAEADDRNOTAVAIL},
    {ENETDOWN, ERROR_BAD_NETPATH, WSAENETDOWN},
    {ENETUNREACH, ERROR_BAD_NETPATH, WSAENETUNREACH},
    {ENETRESET, ERROR_NETNAME_DELETED, WSAENETRESET},
    {ECONNABORTED, ERROR_BROKEN_PIPE, WSAECONNABORTED},
    {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EISCONN, ERROR_PIPE_CONNECTED, WSAEISCONN},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED, WSAENOTCONN},
    {ESHUTDOWN, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT, WSAETIMEDOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, ERROR_BAD_NETPATH, WSAEHOSTDOWN},
    {EHOSTUNREACH, ERROR_BAD_NETPATH, WSAEHOSTUNREACH},
    {EALREADY, ERROR_BUSY, WSAEALREADY},
    {EINPROGRESS, ERROR_IO_PENDING, WSAEINPROGRESS},
    {EDQUOT, ERROR_DISK_FULL, WSAENOBUFS},
    {ECANCELED, ERROR_OPERATION_ABORTED, WSAEINTR},
    {EOWNERDEAD, WAIT_ABANDONED, WSAEINVAL},
};

// Scans the table from the top and returns the first row for err. The pointer is into static
// storage, so it stays valid and is not freed. Names that share a value need one row only: on
// Linux EWOULDBLOCK equals EAGAIN, so the EAGAIN row serves both and a later row for the other
// name would never be reached.
const ErrnoMap* Find(int err) {
  for (const auto& m : kErrnoMap) {
    if (m.err == err) return &m;
  }
  // Each caller has to test for null and supply the fallback of its own family. A negated value
  // such as -ENOENT also ends here, since the rows hold errno values as the C library sets them.
  return nullptr;
}

// A number and its message. Win32, network management and Windows Sockets numbers can share one
// table because their ranges do not overlap, so the number alone selects the text.
struct Text {
  DWORD error;
  // A string literal without a line end; SystemMessage adds that, so a row that carried its own
  // would end up with two.
  const char* text;
};

// The system's texts, in the system's own language.
constexpr Text kTexts[] = {
    {ERROR_SUCCESS, "この操作を正しく終了しました。"},
    {ERROR_INVALID_FUNCTION, "ファンクションが間違っています。"},
    {ERROR_FILE_NOT_FOUND, "指定されたファイルが見つかりません。"},
    {ERROR_PATH_NOT_FOUND, "指定されたパスが見つかりません。"},
    {ERROR_TOO_MANY_OPEN_FILES, "ファイルを開くことができません。"},
    {ERROR_ACCESS_DENIED, "アクセスが拒否されました。"},
    {ERROR_INVALID_HANDLE, "ハンドルが無効です。"},
    {ERROR_NOT_ENOUGH_MEMORY, "このコマンドを実行するのに十分な記憶域がありません。"},
    {ERROR_BAD_FORMAT, "間違った形式のプログラムを読み込もうとしました。"},
    {ERROR_INVALID_DATA, "データが無効です。"},
    {ERROR_OUTOFMEMORY, "この操作を完了するのに十分な記憶域がありません。"},
    {ERROR_NO_MORE_FILES, "これ以上ファイルがありません。"},
    {ERROR_WRITE_FAULT, "指定されたデバイスに書き込めません。"},
    {ERROR_READ_FAULT, "指定されたデバイスから読み取れません。"},
    {ERROR_GEN_FAILURE, "システムに接続されたデバイスが機能していません。"},
    {ERROR_SHARING_VIOLATION, "プロセスはファイルにアクセスできません。別のプロセスが使用中です。"},
    {ERROR_LOCK_VIOLATION, "プロセスはファイルにアクセスできません。別のプロセスがファイルの一部をロックしています。"},
    {ERROR_HANDLE_EOF, "ファイルの終わりに到達しました。"},
    {ERROR_HANDLE_DISK_FULL, "ディスクがいっぱいです。"},
    {ERROR_NOT_SUPPORTED, "要求はサポートされていません。"},
    {ERROR_BAD_NETPATH, "ネットワーク パスが見つかりません。"},
    {ERROR_NETNAME_DELETED, "指定されたネットワーク名は利用できません。"},
    {ERROR_BAD_NET_NAME, "ネットワーク名が見つかりません。"},
    {ERROR_FILE_EXISTS, "ファイルがあります。"},
    {ERROR_INVALID_PARAMETER, "パラメーターが間違っています。"},
    {ERROR_BROKEN_PIPE, "パイプは終了しました。"},
    {ERROR_OPEN_FAILED, "指定されたデバイスまたはファイルを開けません。"},
    {ERROR_DISK_FULL, "ディスクに十分な空き領域がありません。"},
    {ERROR_SEM_TIMEOUT, "セマフォがタイムアウトしました。"},
    {ERROR_INSUFFICIENT_BUFFER, "システム コールに渡されるデータ領域が小さすぎます。"},
    {ERROR_CALL_NOT_IMPLEMENTED, "この関数はこのシステムではサポートされていません。"},
    {ERROR_INVALID_NAME, "ファイル名、ディレクトリ名、またはボリューム ラベルの構文が間違っています。"},
    {ERROR_MOD_NOT_FOUND, "指定されたモジュールが見つかりません。"},
    {ERROR_PROC_NOT_FOUND, "指定されたプロシージャが見つかりません。"},
    {ERROR_WAIT_NO_CHILDREN, "待機する子プロセスはありません。"},
    {ERROR_DIR_NOT_EMPTY, "ディレクトリが空ではありません。"},
    {ERROR_BAD_PATHNAME, "指定されたパスは無効です。"},
    {ERROR_BUSY, "要求されたリソースは使用中です。"},
    {ERROR_ALREADY_EXISTS, "既に存在するファイルを作成することはできません。"},
    {ERROR_BAD_EXE_FORMAT, "有効なアプリケーションではありません。"},
    {ERROR_ENVVAR_NOT_FOUND, "環境オプションが見つかりません。"},
    {ERROR_FILENAME_EXCED_RANGE, "ファイル名または拡張子が長すぎます。"},
    {ERROR_BAD_PIPE, "パイプの状態が無効です。"},
    {ERROR_PIPE_BUSY, "すべてのパイプ インスタンスがビジーです。"},
    {ERROR_NO_DATA, "パイプを閉じています。"},
    {ERROR_PIPE_NOT_CONNECTED, "パイプの他端にプロセスがありません。"},
    {ERROR_MORE_DATA, "データがさらにあります。"},
    {ERROR_WAIT_TIMEOUT, "待ち操作がタイムアウトになりました。"},
    {ERROR_NO_MORE_ITEMS, "データはこれ以上ありません。"},
    {ERROR_DIRECTORY, "ディレクトリ名が無効です。"},
    {ERROR_PARTIAL_COPY, "ReadProcessMemory または WriteProcessMemory 要求の一部だけが完了しました。"},
    {ERROR_ARITHMETIC_OVERFLOW, "演算結果が 32 ビットを超えました。"},
    {ERROR_PIPE_CONNECTED, "パイプの他端にプロセスがあります。"},
    {ERROR_PIPE_LISTENING, "プロセスがパイプの他端を開くのを待っています。"},
    {ERROR_OPERATION_ABORTED, "スレッドの終了またはアプリケーションの要求によって、I/O 処理は中止されました。"},
    {ERROR_IO_INCOMPLETE, "重複 I/O イベントはシグナル状態になっていません。"},
    {ERROR_IO_PENDING, "重複 I/O 操作を実行しています。"},
    {ERROR_NOACCESS, "メモリ ロケーションへのアクセスが無効です。"},
    {ERROR_CANTOPEN, "構成レジストリ キーを開けませんでした。"},
    {ERROR_CANTREAD, "構成レジストリ キーを読み取れませんでした。"},
    {ERROR_CANTWRITE, "構成レジストリ キーを書き込めませんでした。"},
    {ERROR_REGISTRY_CORRUPT, "レジストリが壊れています。"},
    {ERROR_REGISTRY_IO_FAILED, "レジストリの入出力操作が回復不可能なエラーになりました。"},
    {ERROR_KEY_DELETED, "削除の対象となっているレジストリ キーに対して無効な操作をしようとしました。"},
    {ERROR_DEPENDENT_SERVICES_RUNNING, "ほかの実行中のサービスが依存しているサービスに停止の制御が送信されました。"},
    {ERROR_INVALID_SERVICE_CONTROL, "要求された制御はこのサービスに対して無効です。"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "サービスは指定時間内に開始要求または制御要求に応答しませんでした。"},
    {ERROR_SERVICE_NO_THREAD, "サービスのスレッドを作成できませんでした。"},
    {ERROR_SERVICE_DATABASE_LOCKED, "サービス データベースがロックされています。"},
    {ERROR_SERVICE_ALREADY_RUNNING, "サービスのインスタンスは既に実行されています。"},
    {ERROR_INVALID_SERVICE_ACCOUNT, "アカウント名が無効か存在しません。"},
    {ERROR_SERVICE_DISABLED, "サービスを開始できません。"},
    {ERROR_CIRCULAR_DEPENDENCY, "循環するサービスの依存関係が指定されました。"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "指定されたサービスはインストールされたサービスとして存在しません。"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "サービスは現在制御メッセージを受け付けることができません。"},
    {ERROR_SERVICE_NOT_ACTIVE, "サービスは開始されていません。"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "サービス プロセスはサービス コントローラーに接続できませんでした。"},
    {ERROR_EXCEPTION_IN_SERVICE, "サービスが制御要求を処理しているときに例外が発生しました。"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "指定されたデータベースは存在しません。"},
    {ERROR_SERVICE_SPECIFIC_ERROR, "サービスがサービス固有のエラー コードを返しました。"},
    {ERROR_PROCESS_ABORTED, "プロセスが予期せずに終了しました。"},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "依存関係サービスまたはグループを開始できませんでした。"},
    {ERROR_SERVICE_LOGON_FAILED, "ログオンに失敗したため、サービスを開始できませんでした。"},
    {ERROR_SERVICE_START_HANG, "開始後、サービスは開始待ちの状態で停止しました。"},
    {ERROR_INVALID_SERVICE_LOCK, "指定されたサービス データベースのロックは無効です。"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "指定されたサービスは削除の対象としてマークされています。"},
    {ERROR_SERVICE_EXISTS, "指定されたサービスは既に存在します。"},
    {ERROR_SERVICE_DEPENDENCY_DELETED, "依存関係サービスが存在しないか、削除の対象としてマークされています。"},
    {ERROR_SERVICE_NEVER_STARTED, "前回のブート以降、サービスを開始しようとしたことはありません。"},
    {ERROR_DUPLICATE_SERVICE_NAME, "この名前は既にサービス名またはサービス表示名として使われています。"},
    {ERROR_SERVICE_NOT_IN_EXE, "実行可能なプログラムに、このサービスは組み込まれていません。"},
    {ERROR_SHUTDOWN_IN_PROGRESS, "システムのシャットダウンを実行しています。"},
    {ERROR_NO_SHUTDOWN_IN_PROGRESS, "システムのシャットダウンは実行されていないため、中止できません。"},
    {ERROR_BAD_DEVICE, "指定されたデバイス名は無効です。"},
    {ERROR_CONNECTION_UNAVAIL, "デバイスは現在接続されていませんが、記憶されている接続です。"},
    {ERROR_NO_NET_OR_BAD_PATH,
     "ネットワーク パスが入力ミスであるか、存在しないか、ネットワーク プロバイダーが現在使用できません。"},
    {ERROR_CONNECTION_REFUSED, "リモート コンピューターがネットワーク接続を拒否しました。"},
    {ERROR_PRIVILEGE_NOT_HELD, "クライアントは要求された特権を保有していません。"},
    {ERROR_NO_SUCH_USER, "指定されたユーザーは存在しません。"},
    {ERROR_NO_SUCH_GROUP, "指定されたグループは存在しません。"},
    {ERROR_LOGON_FAILURE, "ユーザー名またはパスワードが正しくありません。"},
    {ERROR_NONE_MAPPED, "アカウント名とセキュリティ ID の間のマッピングは実行されませんでした。"},
    {ERROR_NO_SUCH_DOMAIN, "指定されたドメインは存在しないか、アクセスできません。"},
    {ERROR_NO_SUCH_ALIAS, "指定されたローカル グループは存在しません。"},
    {ERROR_MEMBER_NOT_IN_ALIAS, "指定されたアカウント名はグループのメンバーではありません。"},
    {ERROR_MEMBER_IN_ALIAS, "指定されたアカウント名は既にグループのメンバーです。"},
    {ERROR_TIMEOUT, "タイムアウト期間が満了したため、この操作は終了しました。"},
    {RPC_S_SERVER_UNAVAILABLE, "RPC サーバーを利用できません。"},
    {ERROR_EVENTLOG_FILE_CORRUPT, "イベント ログ ファイルが壊れています。"},
    {ERROR_EVENTLOG_CANT_START, "イベント ログ ファイルを開けませんでした。"},
    {ERROR_LOG_FILE_FULL, "イベント ログ ファイルがいっぱいです。"},
    {ERROR_EVENTLOG_FILE_CHANGED, "読み取り操作の間にイベント ログ ファイルが変更されました。"},
    {NERR_BufTooSmall, "API の戻りバッファーが小さすぎます。"},
    {NERR_GroupNotFound, "グループ名が見つかりません。"},
    {NERR_UserNotFound, "ユーザー名が見つかりません。"},
    {NERR_NetNameNotFound, "この共有リソースは存在しません。"},
    {WSAEINTR, "ブロッキング操作は WSACancelBlockingCall の呼び出しに割り込まれました。"},
    {WSAEACCES, "アクセス許可で禁じられた方法でソケットにアクセスしようとしました。"},
    {WSAEINVAL, "無効な引数が指定されました。"},
    {WSAEMFILE, "開いているソケットの数が多すぎます。"},
    {WSAEWOULDBLOCK, "ブロック不可のソケット操作をすぐに完了できませんでした。"},
    {WSAEINPROGRESS, "ブロッキング操作は現在実行中です。"},
    {WSAENOTSOCK, "ソケット以外のものに対して操作を実行しようとしました。"},
    {WSAEMSGSIZE,
     "データグラム ソケットで送信されたメッセージが内部メッセージ "
     "バッファーまたはその他のネットワーク制限を超えています。"},
    {WSAEADDRINUSE,
     "通常、各ソケット アドレスに対してプロトコル、ネットワーク アドレス、またはポートのどれか 1 "
     "つのみを使用できます。"},
    {WSAEADDRNOTAVAIL, "要求したアドレスのコンテキストが無効です。"},
    {WSAENETDOWN, "ソケット操作が、機能していないネットワークを検出しました。"},
    {WSAENETUNREACH, "ソケット操作を到達できないネットワークに対して実行しようとしました。"},
    {WSAENETRESET, "操作の実行中にエラーが検出されたため、接続が切断されました。"},
    {WSAECONNABORTED, "確立された接続がホスト コンピューターのソウトウェアによって中止されました。"},
    {WSAECONNRESET, "既存の接続はリモート ホストに強制的に切断されました。"},
    {WSAENOBUFS,
     "システムのバッファー領域が不足しているか、またはキューがいっぱいなため、ソケット操作を実行できませんでした。"},
    {WSAENOTCONN,
     "ソケットが接続されていないか、sendto 呼び出しを使ってデータグラム "
     "ソケットで送信するときにアドレスが指定されていないため、データの送受信に対する要求は許可されませんでした。"},
    {WSAESHUTDOWN,
     "以前のシャットダウン呼び出しでソケットがその方向でシャットダウンされていたため、データの送受信に対する要求は許可"
     "されませんでした。"},
    {WSAETIMEDOUT, "接続済みの呼び出し先が一定の時間を過ぎても正しく応答しなかったため、接続できませんでした。"},
    {WSAECONNREFUSED, "対象のコンピューターによって拒否されたため、接続できませんでした。"},
    {WSAEHOSTDOWN, "ホストが停止しているため、ソケット操作は失敗しました。"},
    {WSAEHOSTUNREACH, "到達できないホストに対してソケット操作を実行しようとしました。"},
    {WSANOTINITIALISED, "WSAStartup がまだ正常に実行されていません。"},
    {WSAHOST_NOT_FOUND, "そのようなホストは不明です。"},
    {WSATRY_AGAIN,
     "これは通常、ホスト名の解決中に起こる一時的なエラーで、ローカル "
     "サーバーが信頼できるサーバーから応答を受信しなかったことを意味します。"},
    {WSANO_RECOVERY, "データベースの検索中に回復不可能なエラーが発生しました。"},
    {WSANO_DATA, "要求された名前は有効ですが、要求された種類のデータが見つかりませんでした。"},
};
}  // namespace

// Reading does not reset the value: it stays until the same thread stores another, so it tells
// something only right after a call that is known to have failed.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

// Takes the errno value as an argument instead of reading errno, so a caller can save it first, do
// its clean-up, and map the saved value afterwards. Neither errno nor the last error is changed.
DWORD Win32FromErrno(int err) {
  const ErrnoMap* m = Find(err);
  // An errno value without a row becomes ERROR_GEN_FAILURE (31), so a failure never turns into 0.
  // Only errno 0 gives ERROR_SUCCESS, through its own row: ENOENT gives 2, 0 gives 0, and an
  // unlisted value gives 31.
  return m != nullptr ? m->win32 : ERROR_GEN_FAILURE;
}

// Uses the same rows as Win32FromErrno but the socket column, so one errno value has two answers:
// ETIMEDOUT is 10060 here and 121 there. Choose by the kind of call that failed, not by the value.
DWORD WsaFromErrno(int err) {
  const ErrnoMap* m = Find(err);
  // The null test must come first, as the row is read after it. Unlike Win32FromErrno this never
  // returns 0: errno 0 finds its row, but that row's 0 is turned into WSAEINVAL (10022), the same
  // answer as for an unlisted value. Call it only once a socket call has failed.
  return m != nullptr && m->wsa != 0 ? m->wsa : WSAEINVAL;
}

// Needs a switch of its own because getaddrinfo returns EAI_* codes, which are not errno values.
// In glibc they are negative, so passing one to WsaFromErrno would match no row and come back as
// WSAEINVAL.
DWORD WsaFromGai(int gai) {
  switch (gai) {
    // Success stays 0 here, so a result of getaddrinfo can be passed in without testing it first.
    case 0: return 0;
    // A temporary failure keeps a number apart from the permanent ones, which lets a caller retry
    // on 11002 and give up on 11003.
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // EAI_NODATA is an extension that not every netdb.h defines, hence the guard. Where it exists,
    // a name that is known but has no address (11004) is told apart from an unknown name (11001).
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    // EAI_SYSTEM means that the cause is in errno, so this is the one case that depends on more
    // than the argument. Call the function on the thread that called getaddrinfo and before
    // anything else can change errno, or the number returned belongs to some other failure.
    case EAI_SYSTEM: return WsaFromErrno(errno);
    // Codes without a case, such as EAI_BADFLAGS, count as a permanent failure, so the caller is
    // not led to retry.
    default: return WSANO_RECOVERY;
  }
}

// Stores and returns the same number, so a caller can fail in one statement. With ENOENT both the
// result and the thread's last error are 2; with 0 the last error is cleared to ERROR_SUCCESS. It
// uses the Win32 column, so it suits file, pipe and process calls.
DWORD SetLastErrorFromErrno(int err) {
  DWORD e = Win32FromErrno(err);
  SetLastError(e);
  return e;
}

// Compares the number alone, so constants that share a value share a text: WAIT_TIMEOUT (258) gets
// the one listed for ERROR_WAIT_TIMEOUT, and WAIT_ABANDONED (128) the one listed for
// ERROR_WAIT_NO_CHILDREN. Number 0 has a text too, so a non-empty result does not mean failure.
std::string SystemMessage(DWORD error) {
  for (const auto& t : kTexts) {
    if (t.error == error) return std::string(t.text) + "\r\n";
  }
  // A number can be defined in error.h and still have no row, for example ERROR_BUFFER_OVERFLOW
  // (111). A caller that shows the text to a user should be ready to show the number instead.
  return {};
}

}  // namespace platform
