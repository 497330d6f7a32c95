// The texts the RFB client ends a session with. Each is a sentinel so callers may recognise it.
#pragma once

#include "util/result.h"

namespace kv::rfb {

extern const Error kConnect;          // "Não foi possível conectar ao servidor VNC."
extern const Error kVersion;          // "Versão VNC incompatível. Use RFB 3.3, 3.7 ou 3.8."
extern const Error kAuthRefused;      // "O servidor VNC recusou a autenticação."
extern const Error kNeedsConsent;     // "O servidor VNC exige autorização para acesso sem senha."
extern const Error kAuthUnsupported;  // "O método de autenticação deste servidor VNC não é compatível."
extern const Error kBadPassword;      // "A senha VNC deve ter de 1 a 8 bytes em UTF-8."
extern const Error kResolution;       // "A resolução VNC não é compatível com os limites do cliente."
extern const Error kInvalidData;      // "O servidor VNC enviou dados inválidos."
extern const Error kEncoding;         // "Codificação de imagem VNC incompatível."
extern const Error kTimeout;          // "O servidor VNC não respondeu a tempo."
extern const Error kInterrupted;      // "A conexão VNC foi interrompida."
extern const Error kClipboardText;    // "invalid VNC clipboard text"
extern const Error kNoVeNCrypt;       // "O servidor VNC não oferece VeNCrypt 0.2 com X509Vnc ou X509None."
extern const Error kTLS;              // "Não foi possível estabelecer uma conexão TLS segura com o servidor VNC."
extern const Error kCertificate;      // "Não foi possível validar o certificado ou o nome do servidor VNC."
// Identity of a password prompt the user cancelled: such an error is passed up unchanged.
extern const Error kPromptCancelled;  // "prompt cancelled"

}  // namespace kv::rfb
