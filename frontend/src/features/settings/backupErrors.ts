// The front end's gate for backup paths and the texts that explain a failed export, inspection or restore.
import { isLocalError } from "../../api/contract";

export const BAD_BACKUP_PATH = { code: "INVALID_INPUT", message: "select an absolute .tarnwick file path" } as const;

/**
 * The path rule, on the path with every "\" turned into "/". On the desktop a path begins with "/" (the dialogs
 * of this system answer absolute POSIX paths); in the browser imitation too.
 */
export function isValidBackupPath(path: string, _desktop: boolean): boolean {
  const p = path.replace(/\\/g, "/");
  if (!p.startsWith("/")) return false;
  if (/[\u0000-\u001f\u007f]/.test(p)) return false;
  const segments = p.split("/");
  if (segments.some((s) => s === "." || s === "..")) return false;
  const last = segments[segments.length - 1] ?? "";
  return last.length > ".tarnwick".length && last.toLowerCase().endsWith(".tarnwick");
}

export type BackupOperation = "export" | "inspect" | "restore";

export interface BackupErrorDescription {
  operation: BackupOperation;
  code: string;
  path: string | null;
  rawMessage: string;
  title: string;
  description: string;
}

const PATH_RULE_MESSAGE = /absolute .*file path|backup paths? must be outside|backup path must be a regular file/i;
const VERSION_MESSAGE = /newer|formatVersion|schemaVersion|version/i;

function messageOf(error: unknown): string {
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return error === undefined || error === null ? "" : String(error);
}

export function describeBackupError(operation: BackupOperation, error: unknown, path: string | null): BackupErrorDescription {
  const code = isLocalError(error) ? error.code : "UNKNOWN";
  const rawMessage = messageOf(error);
  const base = { operation, code, path, rawMessage };
  const untouched = "你现有的数据没有被改动。";
  if (code === "CONFLICT") {
    if (VERSION_MESSAGE.test(rawMessage)) {
      return { ...base, title: "备份版本比当前应用更新", description: `这份备份由更新版本的 Tarnwick 创建，当前版本无法恢复。请升级应用后再试；${untouched}` };
    }
    return {
      ...base,
      title: "备份文件在检查之后已被修改",
      description: `检查与确认之间文件内容发生了变化（或备份版本比当前应用更新），为保护数据安全已取消本次恢复。请重新检查备份文件后再试；${untouched}`,
    };
  }
  if (code === "INVALID_INPUT") {
    if (operation === "export") return { ...base, title: "导出路径无效", description: "请选择应用数据目录之外、以 .tarnwick 结尾的绝对文件路径后重试。" };
    if (PATH_RULE_MESSAGE.test(rawMessage)) {
      return { ...base, title: "备份文件路径无效", description: `请选择有效的 .tarnwick 绝对文件路径（应用数据目录内仅允许读取恢复前自动生成的安全副本）。${untouched}` };
    }
    return { ...base, title: "备份文件已损坏或格式无效", description: `无法通过完整性校验，该备份文件可能已损坏、不完整或被非法篡改。${untouched}` };
  }
  if (code === "IO") {
    if (operation === "export") return { ...base, title: "导出备份读写失败", description: "无法写入目标位置，请检查文件夹访问权限、路径是否存在以及磁盘可用空间后重试。" };
    return { ...base, title: "备份文件读写失败", description: `找不到该备份文件，或磁盘读写受限。请检查文件是否存在、访问权限和磁盘空间；${untouched}` };
  }
  if (operation === "export") {
    return { ...base, title: "导出备份未能完成", description: rawMessage ? `导出过程中遇到问题（${rawMessage}），请稍后重试。` : "导出过程中遇到意外问题，请稍后重试。" };
  }
  return {
    ...base,
    title: operation === "inspect" ? "检查备份未能完成" : "恢复备份未能完成",
    description: rawMessage ? `操作未能完成（${rawMessage}）。${untouched}` : `操作未能完成。${untouched}`,
  };
}
