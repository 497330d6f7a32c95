/*
 * Defines the S3 client's fixed errors, each a sentinel with the one text the user sees.
 */
#include "s3/errors.h"

namespace kv::s3 {

// These const objects have external linkage only because errors.h, included above, declares them
// extern; without it each would be local to this file and other sources would not link.
const Error kCredentials = Error::sentinel("Confira as credenciais da sessão AWS.");
// The client tests compare this text and that of kClosed literally, and errors.h repeats each text
// beside its declaration, so a change of wording touches those places too.
const Error kRegion = Error::sentinel("Confira a região AWS do bucket S3.");
const Error kClosed = Error::sentinel("A sessão S3 foi encerrada.");
const Error kFailure = Error::sentinel("Falha na operação S3. Confira a conexão e a região AWS.");
const Error kInvalidResponse = Error::sentinel("Resposta S3 inválida ou incompleta.");
const Error kNotFound = Error::sentinel("Bucket ou objeto S3 não encontrado.");
const Error kIntegrity = Error::sentinel("A integridade da transferência S3 não pôde ser confirmada.");
const Error kAccess = Error::sentinel("Acesso S3 negado. Confira as credenciais e permissões.");
const Error kExpired = Error::sentinel("Sessão AWS expirada. Reconecte com novas credenciais.");
const Error kExists = Error::sentinel("O objeto S3 já existe ou foi alterado. Escolha outro nome.");
const Error kTimeout = Error::sentinel("O tempo limite da operação S3 foi excedido.");

// From here on the errors concern the caller's bucket, key or local file.
const Error kBadBucket = Error::sentinel("Nome de bucket S3 inválido ou incompatível.");
const Error kBadKey = Error::sentinel("Chave ou prefixo S3 inválido.");
const Error kLocalFile = Error::sentinel("Selecione um arquivo local regular para o S3.");
const Error kTooLarge = Error::sentinel("O envio simples ao S3 aceita arquivos de até 5 GiB.");
const Error kLocalExists = Error::sentinel("O destino local já existe. Escolha outro nome.");
const Error kLocalWrite = Error::sentinel("Não foi possível gravar o arquivo local do S3.");

}  // namespace kv::s3
