#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "shell/present_door.hpp"

namespace merxel {

namespace {

// Both sides leave out the terminating NUL: 10 bytes travel.
constexpr char kAnswer[] = "presented\n";
// A window busy on its main loop answers late; past this the knocking start gives up.
constexpr guint kKnockBoundSeconds = 10;

// Takes ownership of the error: the text is copied before the error is freed. Null is accepted.
std::string message_of(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

std::unexpected<AppError> door_error(std::string message) {
  return fail(AppError::plain(error_code::kAppPresentDoor, std::move(message)));
}

// The directory is private already; the peer's credentials keep another user out even if
// it was not.
bool knocked_by_this_user(GSocketConnection* connection) {
  GError* error = nullptr;
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  if (!credentials) {
    spdlog::warn("window: a knock without credentials refused: {}", message_of(error));
    return false;
  }
  const uid_t uid = g_credentials_get_unix_user(credentials, &error);
  g_object_unref(credentials);
  // GLib returns -1 with the error set when it cannot tell the user. A mere mismatch leaves the
  // error null, and clearing it then does nothing.
  if (uid == static_cast<uid_t>(-1) || uid != ::getuid()) {
    spdlog::warn("window: a knock by another user refused");
    g_clear_error(&error);
    return false;
  }
  return true;
}

}  // namespace

// Its address is the signal handler's user data, so it stays on the heap and must outlive the
// service's deliveries.
struct PresentDoor::Impl {
  std::filesystem::path socket;
  std::function<void()> present;
  GSocketService* service = nullptr;

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // TRUE ends the signal's handling. A refused peer gets no bytes, so its knock fails on the
    // comparison of the answer.
    if (!knocked_by_this_user(connection)) return TRUE;
    spdlog::info("window: brought to the front at another start's request");
    // Runs before the answer is written, so a knocker that reads the answer knows the call was
    // made.
    self->present();
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    GError* error = nullptr;
    if (!g_output_stream_write_all(out, kAnswer, sizeof kAnswer - 1, nullptr, nullptr, &error)) {
      spdlog::warn("window: the knocking start left before the answer: {}", message_of(error));
    }
    return TRUE;
  }

  ~Impl() {
    // Null when `open` failed to listen, as the service is stored only after that step.
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
      ::unlink(socket.c_str());
    }
  }
};

PresentDoor::PresentDoor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PresentDoor::~PresentDoor() = default;

Result<std::unique_ptr<PresentDoor>> PresentDoor::open(const std::filesystem::path& socket,
                                                       std::function<void()> present) {
  auto impl = std::make_unique<Impl>();
  impl->socket = socket;
  impl->present = std::move(present);
  ::unlink(socket.c_str());
  GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  const gboolean added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!added) {
    g_object_unref(service);
    return door_error("cannot listen on " + socket.string() + ": " + message_of(error));
  }
  impl->service = service;
  g_signal_connect(service, "incoming", G_CALLBACK(Impl::on_incoming), impl.get());
  g_socket_service_start(service);
  return std::unique_ptr<PresentDoor>(new PresentDoor(std::move(impl)));
}

Status knock_present_door(const std::filesystem::path& socket) {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kKnockBoundSeconds);
  GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (!connection) return door_error(message_of(error));
  char answer[sizeof kAnswer] = {};
  gsize got = 0;
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  const gboolean read =
      g_input_stream_read_all(in, answer, sizeof kAnswer - 1, &got, nullptr, &error);
  g_object_unref(connection);
  if (!read) return door_error(message_of(error));
  if (std::string(answer, got) != kAnswer) return door_error("the window did not answer");
  return {};
}

}  // namespace merxel
