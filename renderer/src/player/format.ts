// Texts of the player bar and the engine cards. Pure functions.

/** Whole seconds as m:ss; "–:––" for none, non-finite or negative values. */
export function formatTime(sec: number | null | undefined): string {
  if (sec == null || !Number.isFinite(sec) || sec < 0) return '–:––';
  const whole = Math.floor(sec);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export interface AudioFacts { sampleRateHz?: number; channels?: number; bitsPerSample?: number; codec?: string }

/** The audio format line: format, rate, channels and sample type joined by " · ". */
export function formatAudio(format: string | null | undefined, audio: AudioFacts | null | undefined): string {
  const name = (format ?? '').toUpperCase();
  if (!audio) return name;
  const parts = [name];
  if (typeof audio.sampleRateHz === 'number' && audio.sampleRateHz > 0) {
    const khz = audio.sampleRateHz / 1000;
    parts.push(`${Number.isInteger(khz) ? khz : khz.toFixed(1)} kHz`);
  }
  if (typeof audio.channels === 'number' && audio.channels > 0) {
    parts.push(audio.channels === 1 ? 'mono' : audio.channels === 2 ? 'stereo' : `${audio.channels} ch`);
  }
  if (typeof audio.bitsPerSample === 'number' && audio.bitsPerSample > 0) {
    parts.push(`${audio.bitsPerSample}-bit ${audio.codec === 'ieee-float' ? 'float' : 'PCM'}`);
  }
  return parts.join(' · ');
}

/** An engine's size on disk as the engine card shows it. */
export function formatInstallSize(bytes: number): string {
  if (!(bytes > 0)) return 'size unknown';
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(1)} GB on disk`;
  return `${Math.round(bytes / 1048576)} MB on disk`;
}
