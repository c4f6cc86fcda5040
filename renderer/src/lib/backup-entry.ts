// The library backup entry: offered only when the desktop shell says a
// backup exists (a real `true` from `library_backup_available`); opening it
// asks the shell for the backup window. A plain browser has no entry.
import { errorMessage, findShellHost } from '../core/renderer-prefs';

/** The entry's opener, or null when there is no backup to open. Never rejects. */
export async function findBackupEntry(target: unknown = globalThis): Promise<null | (() => Promise<string | null>)> {
  const shell = findShellHost(target);
  if (!shell) return null;
  let answer: unknown;
  try {
    answer = await shell.invoke('library_backup_available', {});
  } catch {
    return null;
  }
  if (answer !== true) return null;
  return async () => {
    try {
      await shell.invoke('library_backup_open', {});
      return null;
    } catch (e) {
      return errorMessage(e);
    }
  };
}
