// The fixed error values of the S3 client. Callers compare with is(): these are the only texts S3
// failures show, so library and network texts never reach the user.
#pragma once

#include "util/error.h"

namespace kv::s3 {

extern const Error kCredentials;      // "Confira as credenciais da sessão AWS."
extern const Error kRegion;           // "Confira a região AWS do bucket S3."
extern const Error kClosed;           // "A sessão S3 foi encerrada."
extern const Error kFailure;          // "Falha na operação S3. Confira a conexão e a região AWS."
extern const Error kInvalidResponse;  // "Resposta S3 inválida ou incompleta."
extern const Error kNotFound;         // "Bucket ou objeto S3 não encontrado."
extern const Error kIntegrity;        // "A integridade da transferência S3 não pôde ser confirmada."
extern const Error kAccess;           // "Acesso S3 negado. Confira as credenciais e permissões."
extern const Error kExpired;          // "Sessão AWS expirada. Reconecte com novas credenciais."
extern const Error kExists;           // "O objeto S3 já existe ou foi alterado. Escolha outro nome."
extern const Error kTimeout;          // "O tempo limite da operação S3 foi excedido."

extern const Error kBadBucket;        // "Nome de bucket S3 inválido ou incompatível."
extern const Error kBadKey;           // "Chave ou prefixo S3 inválido."
extern const Error kLocalFile;        // "Selecione um arquivo local regular para o S3."
extern const Error kTooLarge;         // "O envio simples ao S3 aceita arquivos de até 5 GiB."
extern const Error kLocalExists;      // "O destino local já existe. Escolha outro nome."
extern const Error kLocalWrite;       // "Não foi possível gravar o arquivo local do S3."

}  // namespace kv::s3
