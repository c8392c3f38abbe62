import { Gate } from './features/gate/Gate';
import { Providers } from './Providers';

export function App() {
  return (
    <Providers>
      <Gate />
    </Providers>
  );
}
