// The "obs" capability of the editor context: the shared OBS status, and the scene and audio input
// lists fetched each time the status turns connected (null while not connected).
import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import type { ObsStatus } from '../lib/types';
import { reconnectObs, useObsStatus } from '../editor/obsStatus';

export type ObsCapability = {
  status: ObsStatus | null;
  scenes: unknown[] | null;
  audioInputs: unknown[] | null;
  reconnect: () => Promise<void>;
};

const list = (cmd: string) =>
  invoke<unknown[]>(cmd).then(
    (l) => (Array.isArray(l) ? l : []),
    () => [],
  );

export function useObsCapability(): ObsCapability {
  const status = useObsStatus(true);
  const connected = status?.connected === true;
  const [lists, setLists] = useState<{ scenes: unknown[] | null; audioInputs: unknown[] | null }>({
    scenes: null,
    audioInputs: null,
  });
  useEffect(() => {
    if (!connected) {
      setLists({ scenes: null, audioInputs: null });
      return;
    }
    let live = true;
    void Promise.all([list('obs_list_scenes'), list('obs_list_audio_inputs')]).then(([scenes, audioInputs]) => {
      if (live) setLists({ scenes, audioInputs });
    });
    return () => {
      live = false;
    };
  }, [connected]);
  return { status, ...lists, reconnect: reconnectObs };
}
