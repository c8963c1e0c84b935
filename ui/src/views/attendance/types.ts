// The visit query of the attendance list.
export type VisitQuery = {
  date_from: string;
  date_to: string;
  member?: string;
  device_id?: number;
  event_type: string;
  verification_type?: string;
  access_result: string;
  limit: number;
  offset: number;
};
