/*
 * Defines the single instance of each error the RFB code returns, giving it the text that
 * identifies the failure.
 */
#include "rfb/errors.h"

namespace kv::rfb {

const Error kConnect = Error::sentinel("Não foi possível conectar ao servidor VNC.");
const Error kVersion = Error::sentinel("Versão VNC incompatível. Use RFB 3.3, 3.7 ou 3.8.");
const Error kAuthRefused = Error::sentinel("O servidor VNC recusou a autenticação.");
const Error kNeedsConsent = Error::sentinel("O servidor VNC exige autorização para acesso sem senha.");
// Also returned by vncAuthResponse when the DES cipher cannot be loaded or the encryption fails,
// so the cause may be local.
const Error kAuthUnsupported = Error::sentinel("O método de autenticação deste servidor VNC não é compatível.");
// Covers an embedded NUL byte as well as a wrong length.
const Error kBadPassword = Error::sentinel("A senha VNC deve ter de 1 a 8 bytes em UTF-8.");
const Error kResolution = Error::sentinel("A resolução VNC não é compatível com os limites do cliente.");
// Includes rectangles outside the framebuffer and hextile tiles that use a colour not yet set.
const Error kInvalidData = Error::sentinel("O servidor VNC enviou dados inválidos.");
const Error kEncoding = Error::sentinel("Codificação de imagem VNC incompatível.");
const Error kTimeout = Error::sentinel("O servidor VNC não respondeu a tempo.");
const Error kInterrupted = Error::sentinel("A conexão VNC foi interrompida.");
const Error kClipboardText = Error::sentinel("invalid VNC clipboard text");
const Error kNoVeNCrypt = Error::sentinel("O servidor VNC não oferece VeNCrypt 0.2 com X509Vnc ou X509None.");
const Error kTLS = Error::sentinel("Não foi possível estabelecer uma conexão TLS segura com o servidor VNC.");
// Also returned when the trusted roots cannot be loaded, before any handshake.
const Error kCertificate = Error::sentinel("Não foi possível validar o certificado ou o nome do servidor VNC.");
const Error kPromptCancelled = Error::sentinel("prompt cancelled");

}  // namespace kv::rfb
